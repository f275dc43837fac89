#include "amqp/methods/methods.hpp"
#include "amqp/router.hpp"
#include "waf/manager.hpp"

namespace zelkor::amqp::methods {

namespace {

RpcError waf_error_to_rpc_error(waf::WafError err) {
    switch (err.kind) {
    case waf::WafError::Kind::NginxNotAvailable: return RpcError::nginx_not_available();
    case waf::WafError::Kind::InvalidInput: return RpcError::invalid_params(std::move(err.text));
    case waf::WafError::Kind::CreateDir: return RpcError::internal(std::move(err.text));
    case waf::WafError::Kind::Other: break;
    }
    return RpcError::from_error(Error(std::move(err.text)));
}

}  // namespace

asio::awaitable<MethodResult> edge_deploy_waf(std::shared_ptr<DaemonState> state, JsonRpcRequest request) {
    auto params = parse_params(request, "deploy WAF params", waf::DeployWafParams::from_json);
    if (!params) co_return tl::unexpected(std::move(params.error()));

    DeploySpec spec;
    spec.target = "zelkor_edge_daemon::amqp::methods::edge_deploy_waf";
    spec.start_text = "Deploying WAF";
    spec.component = "waf";
    spec.incarnation = params->incarnation;
    spec.stored = &DeployRecord::waf_incarnation;
    spec.contract_text = "WAF deploy requires bootstrap v2 (edge-bootstrap)";
    spec.skip_text = "Skipping WAF deploy: incarnation {} <= current {}";
    spec.success_reply = "Deploy WAF done";

    // The WAF validates inside its own deploy, after the check that nginx is there.
    auto apply = [ops = state->pfctl_ops(), data = std::move(params->data)]() -> ApplyResult {
        auto done = waf::deploy_waf(*ops, data);
        if (!done) return tl::unexpected(waf_error_to_rpc_error(std::move(done.error())));
        return {};
    };
    auto deploy = run_deploy(std::move(state), spec, std::nullopt, std::move(apply), [](DeployRecord&) {});
    co_return co_await std::move(deploy);
}

}  // namespace zelkor::amqp::methods
