#include "amqp/methods/methods.hpp"
#include "amqp/router.hpp"
#include "dns/manager.hpp"

namespace zelkor::amqp::methods {

asio::awaitable<MethodResult> edge_deploy_dns(std::shared_ptr<DaemonState> state, JsonRpcRequest request) {
    auto params = parse_params(request, "deploy DNS params", dns::DeployDnsParams::from_json);
    if (!params) co_return tl::unexpected(std::move(params.error()));

    DeploySpec spec;
    spec.target = "zelkor_edge_daemon::amqp::methods::edge_deploy_dns";
    spec.start_text = "Deploying DNS forwarder";
    spec.component = "dns";
    spec.incarnation = params->incarnation;
    spec.stored = &DeployRecord::dns_incarnation;
    spec.skip_text = "Skipping DNS deploy: incarnation {} <= current {}";
    spec.success_reply = "Deploy DNS done";

    auto apply = [ops = state->pfctl_ops(), settings = state->services().dns_settings,
                  data = std::move(params->data)]() -> ApplyResult {
        auto deployed = dns::deploy_dns(*ops, settings, data);
        if (!deployed) return tl::unexpected(std::move(deployed.error()));
        return {};
    };
    auto deploy = run_deploy(std::move(state), spec, std::nullopt, std::move(apply), [](DeployRecord&) {});
    co_return co_await std::move(deploy);
}

}  // namespace zelkor::amqp::methods
