/*
 * Applies a DHCP deploy request. It parses the params, enters the shared deploy path for component
 * "dhcp", which is gated on DeployRecord::dhcp_incarnation, and runs dhcp::deploy_dhcp as a job
 * with the settings and paths from the daemon's services. The outcome goes through run->record,
 * with DHCP errors mapped by dhcp_error_to_rpc_error.
 */
#include "amqp/methods/methods.hpp"
#include "amqp/router.hpp"
#include "amqp/service_errors.hpp"
#include "dhcp/manager.hpp"

namespace zelkor::amqp::methods {
namespace {

constexpr DeployMethod kDhcp{
    .target = "zelkor_edge_daemon::amqp::methods::edge_deploy_dhcp",
    .component = "dhcp",
    .done = "Deploy DHCP done",
    .contract = "",
    .skipping = "Skipping DHCP deploy: incarnation {} <= current {}",
};

}  // namespace

// The deploy logs its own steps; the handler adds no failure line.
asio::awaitable<MethodResult> edge_deploy_dhcp(std::shared_ptr<DaemonState> state, JsonRpcRequest request) {
    auto reading =
        read_params(request, "deploy DHCP params", [](const auto& v) { return dhcp::DeployDhcpParams::from_json(v); });
    auto params = co_await std::move(reading);
    if (!params) co_return tl::unexpected(std::move(params.error()));
    log::info(kDhcp.target, "Deploying DHCP");

    // kDhcp has an empty contract text; any error from entering, such as the skip its skipping
    // text describes, is returned unchanged.
    auto entering = enter_deploy(state, kDhcp, &DeployRecord::dhcp_incarnation, params->incarnation);
    auto run = co_await std::move(entering);
    if (!run) co_return std::move(run.error());

    // The job holds its own values of the ops handle, settings and paths and owns the moved data,
    // so it needs nothing from the handler's frame while it runs.
    auto job = [ops = state->pfctl_ops(), settings = state->services().dhcp_settings,
                paths = state->services().dhcp_paths,
                data = std::move(params->data)]() -> ApplyResult {
        return applied(dhcp::deploy_dhcp(*ops, settings, data, paths), dhcp_error_to_rpc_error);
    };
    auto applying = run->apply(std::move(job));
    auto applied = co_await std::move(applying);
    co_return run->record(std::move(applied));
}

}  // namespace zelkor::amqp::methods
