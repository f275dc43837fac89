/*
 * Applies a WAF deploy request. The params are parsed, the shared deploy path is entered for
 * component "waf", gated on DeployRecord::waf_incarnation and the bootstrap-v2 contract, and
 * waf::deploy_waf runs as a job. Its errors are translated by waf_error_to_rpc_error before
 * run->record builds the reply.
 */
#include "amqp/methods/methods.hpp"
#include "amqp/router.hpp"
#include "waf/manager.hpp"

namespace zelkor::amqp::methods {
namespace {

constexpr DeployMethod kWaf{
    .target = "zelkor_edge_daemon::amqp::methods::edge_deploy_waf",
    .component = "waf",
    .done = "Deploy WAF done",
    .contract = "WAF deploy requires bootstrap v2 (edge-bootstrap)",
    .skipping = "Skipping WAF deploy: incarnation {} <= current {}",
};

// Maps each WAF error kind to an RPC error. A missing nginx becomes nginx_not_available, bad input
// becomes invalid_params, and a directory failure becomes internal; the text is kept where one is
// given.
RpcError waf_error_to_rpc_error(waf::WafError err) {
    switch (err.kind) {
    case waf::WafError::Kind::NginxNotAvailable: return RpcError::nginx_not_available();
    case waf::WafError::Kind::InvalidInput: return RpcError::invalid_params(std::move(err.text));
    case waf::WafError::Kind::CreateDir: return RpcError::internal(std::move(err.text));
    // Other, and any kind the switch does not name, falls through to a generic error built from
    // the text.
    case waf::WafError::Kind::Other: break;
    }
    return RpcError::from_error(Error(std::move(err.text)));
}

}  // namespace

// No failure log of its own: the WAF logs its steps. It validates inside its own deploy, after the
// check that nginx is there, so nothing is refused before the lock.
asio::awaitable<MethodResult> edge_deploy_waf(std::shared_ptr<DaemonState> state, JsonRpcRequest request) {
    auto reading =
        read_params(request, "deploy WAF params", [](const auto& v) { return waf::DeployWafParams::from_json(v); });
    auto params = co_await std::move(reading);
    if (!params) co_return tl::unexpected(std::move(params.error()));
    log::info(kWaf.target, "Deploying WAF");

    // A non-empty contract text is set for WAF, so entering can fail on the bootstrap requirement
    // as well as on the incarnation gate; either error is returned unchanged.
    auto entering = enter_deploy(state, kWaf, &DeployRecord::waf_incarnation, params->incarnation);
    auto run = co_await std::move(entering);
    if (!run) co_return std::move(run.error());

    // The job owns the moved data and its own ops handle, so it needs nothing from the handler's
    // frame.
    auto job = [ops = state->pfctl_ops(), data = std::move(params->data)]() -> ApplyResult {
        return applied(waf::deploy_waf(*ops, data), waf_error_to_rpc_error);
    };
    auto applying = run->apply(std::move(job));
    auto applied = co_await std::move(applying);
    co_return run->record(std::move(applied));
}

}  // namespace zelkor::amqp::methods
