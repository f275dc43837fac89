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

// The deploy validates and logs its own steps; the handler adds no failure line. On success the
// probe loops and queries see the new configuration through desired_lb and a new generation.
asio::awaitable<MethodResult> edge_deploy_lb(std::shared_ptr<DaemonState> state, JsonRpcRequest request) {
    auto params = parse_deploy_lb_params(request);
    if (!params) co_return tl::unexpected(std::move(params.error()));
    log::info(kLb.target, "Deploying load balancer");

    auto entering = enter_deploy(state, kLb, &DeployRecord::lb_incarnation, params->incarnation);
    auto run = co_await std::move(entering);
    if (!run) co_return std::move(run.error());

    // One copy of the records, shared with the job and kept once it has applied them.
    const auto data = std::make_shared<lb::LbData>(std::move(params->data));
    auto job = [ops = state->pfctl_ops(), data]() -> ApplyResult {
        return applied(lb::deploy_lb(*ops, *data), lb_error_to_rpc_error);
    };
    auto applying = run->apply(std::move(job));
    auto applied = co_await std::move(applying);
    if (applied) {
        DeployRecord& record = run->held();
        record.desired_lb = std::move(*data);  // the job has ended
        ++record.lb_generation;
    }
    co_return run->record(std::move(applied));
}

}  // namespace zelkor::amqp::methods
