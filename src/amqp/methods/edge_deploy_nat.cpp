/*
 * Applies a NAT deploy request. The data is parsed and validated before any lock. A validation
 * failure is still passed through refuse_deploy with the NAT incarnation; valid data enters the
 * shared deploy path gated on DeployRecord::nat_incarnation and runs pf::apply_nat as a job. Every
 * result goes through nat_failed.
 */
#include <fmt/format.h>

#include "amqp/methods/methods.hpp"
#include "amqp/router.hpp"
#include "pf/deploy.hpp"
#include "pf/validate.hpp"

namespace zelkor::amqp::methods {
namespace {

constexpr DeployMethod kNat{
    .target = "zelkor_edge_daemon::amqp::methods::edge_deploy_nat",
    .component = "nat",
    .done = "Deploy NAT done",
    .contract = "NAT deploy requires bootstrap v2 (edge-bootstrap)",
    .skipping = "Skipping NAT deploy: incarnation {} <= current {}",
};

// Wraps log_failure with the NAT target and a "Failed to deploy NAT: " prefix; it takes the whole
// outcome, success or error.
MethodResult nat_failed(MethodResult outcome) { return log_failure(std::move(outcome), kNat.target, "Failed to deploy NAT: {}"); }

}  // namespace

asio::awaitable<MethodResult> edge_deploy_nat(std::shared_ptr<DaemonState> state, JsonRpcRequest request) {
    auto reading = read_params(request, "NAT data", [](const auto& v) { return pf::deserialize_nat_data(v); });
    auto data = co_await std::move(reading);
    if (!data) co_return tl::unexpected(std::move(data.error()));
    log::info(kNat.target, "Deploying NAT");

    // Invalid data never reaches the lock's apply path, but refuse_deploy still receives the
    // incarnation and the problem text.
    if (auto problems = pf::validate_nat_data(*data)) {
        auto refusing = refuse_deploy(state, kNat, &DeployRecord::nat_incarnation, data->incarnation,
                                      fmt::format("NAT validation failed: {}", *problems));
        co_return nat_failed(co_await std::move(refusing));
    }
    auto entering = enter_deploy(state, kNat, &DeployRecord::nat_incarnation, data->incarnation);
    auto run = co_await std::move(entering);
    if (!run) co_return nat_failed(std::move(run.error()));

    // The job owns the moved data, which is not read again by the handler.
    auto job = [ops = state->pfctl_ops(), paths = state->pf_paths(), data = std::move(*data)] {
        return pf_applied(pf::apply_nat(*ops, paths, data));
    };
    auto applying = run->apply(std::move(job));
    auto applied = co_await std::move(applying);
    co_return nat_failed(run->record(std::move(applied)));
}

}  // namespace zelkor::amqp::methods
