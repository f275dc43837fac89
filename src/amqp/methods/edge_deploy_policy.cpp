#include <fmt/format.h>

#include "amqp/methods/methods.hpp"
#include "amqp/router.hpp"
#include "pf/deploy.hpp"
#include "pf/plan.hpp"
#include "pf/validate.hpp"

namespace zelkor::amqp::methods {
namespace {

constexpr std::string_view kTarget = "zelkor_edge_daemon::amqp::methods::edge_deploy_policy";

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
    auto data = parse_params(request, "policy data", pf::deserialize_policy_data);
    if (!data) co_return tl::unexpected(std::move(data.error()));

    DeploySpec spec;
    spec.target = kTarget;
    spec.start_text = "Deploying policy";
    spec.component = "fw";
    spec.incarnation = data->incarnation;
    spec.stored = &DeployRecord::fw_incarnation;
    spec.contract_text = "Policy deploy requires bootstrap v2 (edge-bootstrap)";
    spec.skip_text = "Skipping policy deploy: incarnation {} <= current {}";
    spec.failure_log = "Failed to deploy policy: {}";
    spec.success_reply = "Deploy policy done";

    std::optional<std::string> invalid;
    if (auto problems = pf::validate_policy(*data, pf::PolicyValidationMode::Deploy)) {
        invalid = fmt::format("Policy validation failed: {}", *problems);
    }

    auto policy = std::make_shared<const pf::PolicyData>(std::move(*data));
    const std::uint64_t incarnation = policy->incarnation;

    // The plans compare with what the anchors were last rendered from, so they are made under
    // the lock, after the gates.
    auto prepare = [policy, ops = state->pfctl_ops(), paths = state->pf_paths()](DeployRecord& record) {
        const auto user_plan = pf::compute_user_apply_plan(record.applied_policy, *policy, pf::kMaxTablesOnly);
        const auto mains = main_plan(record.applied_main, main_settings_of(*policy));
        log::info(kTarget, "Policy deploy plan: user={}, main={}", pf::debug_string(user_plan),
                  pf::debug_string(mains));
        // Emptied before anything changes: a failed apply then forces a full reload next time.
        if (user_plan.kind != pf::UserApplyPlan::Kind::NoOp || mains.reload_tcp_strict || mains.reload_default) {
            record.applied_main.reset();
            record.applied_policy.reset();
        }
        return [policy = *policy, ops, paths, user_plan, mains]() -> ApplyResult {
            auto applied = pf::apply_policy(*ops, paths, policy, user_plan, mains);
            if (!applied) return tl::unexpected(RpcError::from_pf_error(std::move(applied.error())));
            return {};
        };
    };
    auto on_success = [policy](DeployRecord& record) {
        record.applied_main = main_settings_of(*policy);
        record.applied_policy = *policy;
    };
    auto after_release = [state, incarnation] { state->start_pflogger(incarnation); };

    auto deploy = run_deploy_steps(std::move(state), spec, std::move(invalid), std::move(prepare),
                                   std::move(on_success), std::move(after_release));
    co_return co_await std::move(deploy);
}

}  // namespace zelkor::amqp::methods
