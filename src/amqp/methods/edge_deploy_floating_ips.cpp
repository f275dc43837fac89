/*
 * Applies a floating IP deploy request. The data is parsed and then validated before any lock. An
 * invalid request still passes through refuse_deploy with its incarnation; a valid one enters the
 * shared deploy path gated on DeployRecord::fip_incarnation and runs pf::apply_floating_ips as a
 * job. Every result, refusals included, is handed to floating_ips_failed, which gives failures
 * their log line.
 */
#include <fmt/format.h>

#include "amqp/methods/methods.hpp"
#include "amqp/router.hpp"
#include "pf/deploy.hpp"
#include "pf/validate.hpp"

namespace zelkor::amqp::methods {
namespace {

constexpr DeployMethod kFloatingIps{
    .target = "zelkor_edge_daemon::amqp::methods::edge_deploy_floating_ips",
    .component = "fip",
    .done = "Deploy floating IPs done",
    .contract = "Floating IP deploy requires bootstrap v2 (edge-bootstrap)",
    .skipping = "Skipping floating IP deploy: incarnation {} <= current {}",
};

// Wraps log_failure with this method's target and a "Failed to deploy floating IPs: " prefix. The
// outcome is passed in whole, success or error.
MethodResult floating_ips_failed(MethodResult outcome) {
    return log_failure(std::move(outcome), kFloatingIps.target, "Failed to deploy floating IPs: {}");
}

}  // namespace

asio::awaitable<MethodResult> edge_deploy_floating_ips(std::shared_ptr<DaemonState> state, JsonRpcRequest request) {
    auto reading =
        read_params(request, "floating IP data", [](const auto& v) { return pf::deserialize_floating_ip_data(v); });
    auto data = co_await std::move(reading);
    if (!data) co_return tl::unexpected(std::move(data.error()));
    log::info(kFloatingIps.target, "Deploying floating IPs");

    // A validation failure is not returned directly: refuse_deploy gets the component's record
    // field, the incarnation and the problem text, and its result is what the caller receives.
    if (auto problems = pf::validate_floating_ips(*data)) {
        auto refusing = refuse_deploy(state, kFloatingIps, &DeployRecord::fip_incarnation, data->incarnation,
                                      fmt::format("Floating IP validation failed: {}", *problems));
        co_return floating_ips_failed(co_await std::move(refusing));
    }
    auto entering = enter_deploy(state, kFloatingIps, &DeployRecord::fip_incarnation, data->incarnation);
    auto run = co_await std::move(entering);
    if (!run) co_return floating_ips_failed(std::move(run.error()));

    // The job owns the moved data, so *data is not read after this point.
    auto job = [ops = state->pfctl_ops(), paths = state->pf_paths(), data = std::move(*data)] {
        return pf_applied(pf::apply_floating_ips(*ops, paths, data));
    };
    auto applying = run->apply(std::move(job));
    auto applied = co_await std::move(applying);
    co_return floating_ips_failed(run->record(std::move(applied)));
}

}  // namespace zelkor::amqp::methods
