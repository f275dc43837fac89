#include <memory>
#include <optional>

#include "amqp/lb_params.hpp"
#include "amqp/methods/methods.hpp"
#include "amqp/router.hpp"
#include "lb/deploy.hpp"

namespace zelkor::amqp::methods {
namespace {

constexpr DeployMethod kLb{
    .target = "zelkor_edge_daemon::amqp::methods::edge_deploy_lb",
    .component = "lb",
    .done = "Deploy LB done",
    .contract = "",
    .skipping = "Skipping LB deploy: incarnation {} <= current {}",
};

}  // namespace

// The deploy validates and logs its own steps; the handler adds no failure line. The probe loops
// and queries see the configuration haproxy runs through desired_lb and a new generation: the new
// one on success, and also after a failure that left haproxy on it.
asio::awaitable<MethodResult> edge_deploy_lb(std::shared_ptr<DaemonState> state, JsonRpcRequest request) {
    auto reading = read_deploy_lb_params(request);
    auto params = co_await std::move(reading);
    if (!params) co_return tl::unexpected(std::move(params.error()));
    log::info(kLb.target, "Deploying load balancer");

    auto entering = enter_deploy(state, kLb, &DeployRecord::lb_incarnation, params->incarnation);
    auto run = co_await std::move(entering);
    if (!run) co_return std::move(run.error());

    std::optional<lb::LbData> running;
    if (run->held().lb_left_running) running = run->held().desired_lb;
    // One copy of the records, shared with the job and kept once it has applied them.
    const auto data = std::make_shared<lb::LbData>(std::move(params->data));
    // Shared with the job, which outlives a handler aborted meanwhile.
    auto left_running = std::make_shared<bool>(false);
    auto job = [ops = state->pfctl_ops(), data, running = std::move(running), left_running]() -> ApplyResult {
        auto deployed = lb::deploy_lb(*ops, *data, lb::LbHost{}, running ? &*running : nullptr);
        if (!deployed) *left_running = deployed.error().left_running;
        return applied(std::move(deployed), lb_error_to_rpc_error);
    };
    auto applying = run->apply(std::move(job));
    auto applied = co_await std::move(applying);
    if (applied || *left_running) {
        DeployRecord& record = run->held();
        record.desired_lb = std::move(*data);  // the job has ended
        record.lb_left_running = !applied;
        ++record.lb_generation;
    }
    co_return run->record(std::move(applied));
}

}  // namespace zelkor::amqp::methods
