#include "amqp/methods/methods.hpp"
#include "amqp/router.hpp"
#include "dhcp/manager.hpp"

namespace zelkor::amqp::methods {

asio::awaitable<MethodResult> edge_deploy_dhcp(std::shared_ptr<DaemonState> state, JsonRpcRequest request) {
    auto params = parse_params(request, "deploy DHCP params", dhcp::DeployDhcpParams::from_json);
    if (!params) co_return tl::unexpected(std::move(params.error()));

    DeploySpec spec;
    spec.target = "zelkor_edge_daemon::amqp::methods::edge_deploy_dhcp";
    spec.start_text = "Deploying DHCP";
    spec.component = "dhcp";
    spec.incarnation = params->incarnation;
    spec.stored = &DeployRecord::dhcp_incarnation;
    spec.skip_text = "Skipping DHCP deploy: incarnation {} <= current {}";
    spec.success_reply = "Deploy DHCP done";

    auto apply = [ops = state->pfctl_ops(), settings = state->services().dhcp_settings,
                  data = std::move(params->data)]() -> ApplyResult {
        auto deployed = dhcp::deploy_dhcp(*ops, settings, data);
        if (!deployed) return tl::unexpected(std::move(deployed.error()));
        return {};
    };
    auto deploy = run_deploy(std::move(state), spec, std::nullopt, std::move(apply), [](DeployRecord&) {});
    co_return co_await std::move(deploy);
}

}  // namespace zelkor::amqp::methods
