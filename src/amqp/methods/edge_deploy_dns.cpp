/*
 * Applies a DNS forwarder deploy request. It parses the params, enters the shared deploy path for
 * component "dns", which is gated on DeployRecord::dns_incarnation, and runs dns::deploy_dns as a
 * job with the settings and paths from the daemon's services. The outcome goes through
 * run->record, with DNS errors mapped by dns_error_to_rpc_error.
 */
#include "amqp/methods/methods.hpp"
#include "amqp/router.hpp"
#include "amqp/service_errors.hpp"
#include "dns/manager.hpp"

namespace zelkor::amqp::methods {
namespace {

constexpr DeployMethod kDns{
    .target = "zelkor_edge_daemon::amqp::methods::edge_deploy_dns",
    .component = "dns",
    .done = "Deploy DNS done",
    .contract = "",
    .skipping = "Skipping DNS deploy: incarnation {} <= current {}",
};

}  // namespace

// The deploy logs its own steps; the handler adds no failure line.
asio::awaitable<MethodResult> edge_deploy_dns(std::shared_ptr<DaemonState> state, JsonRpcRequest request) {
    auto reading =
        read_params(request, "deploy DNS params", [](const auto& v) { return dns::DeployDnsParams::from_json(v); });
    auto params = co_await std::move(reading);
    if (!params) co_return tl::unexpected(std::move(params.error()));
    log::info(kDns.target, "Deploying DNS forwarder");

    // kDns has an empty contract text; any error from entering is returned unchanged, with no log
    // line of its own.
    auto entering = enter_deploy(state, kDns, &DeployRecord::dns_incarnation, params->incarnation);
    auto run = co_await std::move(entering);
    if (!run) co_return std::move(run.error());

    // The job holds its own values of the ops handle, settings and paths and owns the moved data,
    // so it depends on nothing in the handler's frame.
    auto job = [ops = state->pfctl_ops(), settings = state->services().dns_settings,
                paths = state->services().dns_paths,
                data = std::move(params->data)]() -> ApplyResult {
        return applied(dns::deploy_dns(*ops, settings, data, paths), dns_error_to_rpc_error);
    };
    auto applying = run->apply(std::move(job));
    auto applied = co_await std::move(applying);
    co_return run->record(std::move(applied));
}

}  // namespace zelkor::amqp::methods
