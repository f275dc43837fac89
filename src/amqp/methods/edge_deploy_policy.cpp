#include <fmt/format.h>

#include "amqp/methods/methods.hpp"
#include "amqp/router.hpp"
#include "pf/deploy.hpp"
#include "pf/plan.hpp"
#include "pf/validate.hpp"

namespace zelkor::amqp::methods {
namespace {

constexpr DeployMethod kPolicy{
    .target = "zelkor_edge_daemon::amqp::methods::edge_deploy_policy",
    .component = "fw",
    .done = "Deploy policy done",
    .contract = "Policy deploy requires bootstrap v2 (edge-bootstrap)",
    .skipping = "Skipping policy deploy: incarnation {} <= current {}",
};

MethodResult policy_failed(MethodResult outcome) {
    return log_failure(std::move(outcome), kPolicy.target, "Failed to deploy policy: {}");
}

MainSettings main_settings_of(const pf::PolicyData& policy) {
    return MainSettings{policy.default_policy, policy.default_log, policy.tcp_strict};
}

pf::MainApplyPlan main_plan(const std::optional<MainSettings>& applied, const MainSettings& next) {
    if (!applied) return pf::MainApplyPlan{true, true};
    return pf::MainApplyPlan{applied->tcp_strict != next.tcp_strict,
                             applied->default_policy != next.default_policy ||
                                 applied->default_log != next.default_log};
}

}  // namespace

asio::awaitable<MethodResult> edge_deploy_policy(std::shared_ptr<DaemonState> state, JsonRpcRequest request) {
    auto reading = read_params(request, "policy data", [](const auto& v) { return pf::deserialize_policy_data(v); });
    auto data = co_await std::move(reading);
    if (!data) co_return tl::unexpected(std::move(data.error()));
    log::info(kPolicy.target, "Deploying policy");
    const std::uint64_t incarnation = data->incarnation;

    if (auto problems = pf::validate_policy(*data, pf::PolicyValidationMode::Deploy)) {
        auto refusing = refuse_deploy(state, kPolicy, &DeployRecord::fw_incarnation, incarnation,
                                      fmt::format("Policy validation failed: {}", *problems));
        co_return policy_failed(co_await std::move(refusing));
    }
    auto entering = enter_deploy(state, kPolicy, &DeployRecord::fw_incarnation, incarnation);
    auto run = co_await std::move(entering);
    if (!run) co_return policy_failed(std::move(run.error()));

    // The plans compare with what the anchors were last rendered from, so they are made under the
    // lock, after the gates.
    DeployRecord& record = run->held();
    const auto user_plan = pf::compute_user_apply_plan(record.applied_policy, *data, pf::kMaxTablesOnly);
    const auto mains = main_plan(record.applied_main, main_settings_of(*data));
    log::info(kPolicy.target, "Policy deploy plan: user={}, main={}", pf::debug_string(user_plan),
              pf::debug_string(mains));
    // Emptied before anything changes: a failed apply then forces a full reload next time.
    if (user_plan.kind != pf::UserApplyPlan::Kind::NoOp || mains.reload_tcp_strict || mains.reload_default) {
        record.applied_main.reset();
        record.applied_policy.reset();
    }

    // One copy of the records, shared with the job and kept once it has applied them: a copy for
    // the job would be another few times the request's size.
    const auto policy = std::make_shared<pf::PolicyData>(std::move(*data));
    auto job = [ops = state->pfctl_ops(), paths = state->pf_paths(), policy, user_plan, mains] {
        return pf_applied(pf::apply_policy(*ops, paths, *policy, user_plan, mains));
    };
    auto applying = run->apply(std::move(job));
    auto applied = co_await std::move(applying);
    MethodResult outcome = run->record(std::move(applied));
    if (!outcome) co_return policy_failed(std::move(outcome));

    // The job has ended: nothing reads the records any more but this.
    record.applied_main = main_settings_of(*policy);
    record.applied_policy = std::move(*policy);
    run->release();
    state->start_pflogger(incarnation);
    co_return outcome;
}

}  // namespace zelkor::amqp::methods
