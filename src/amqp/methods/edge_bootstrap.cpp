// Bootstrap of contract v2: the main rule set with the policy's emergency and system rules and
// the bootstrap NAT rules, then routes, DNS and DHCP; opens every other method.

#include <fmt/format.h>

#include "amqp/bootstrap.hpp"
#include "amqp/dispatch.hpp"
#include "amqp/methods/methods.hpp"
#include "amqp/records.hpp"
#include "amqp/router.hpp"
#include "pf/deploy.hpp"
#include "pf/validate.hpp"

namespace zelkor::amqp::methods {
namespace {

// Log target for every line this handler writes, and the one that bootstrap_failed names.
constexpr std::string_view kBootstrapTarget = "zelkor_edge_daemon::amqp::methods::edge_bootstrap";

// Each refusal and failure of edge_bootstrap ends here: the error is wrapped as an unexpected
// result and handed to log_failure under this target, with a format that prefixes "edge-bootstrap
// failed: ".
MethodResult bootstrap_failed(RpcError err) {
    return log_failure(tl::unexpected(std::move(err)), kBootstrapTarget, "edge-bootstrap failed: {}");
}

}  // namespace

// The request is parsed and fully validated before the deploy lock is taken. Under the lock it
// runs a fixed order: the incarnation gate, the main rule set, routes, DNS, DHCP, and finally
// marks the daemon bootstrapped.
asio::awaitable<MethodResult> edge_bootstrap(std::shared_ptr<DaemonState> state, JsonRpcRequest request) {
    auto reading =
        read_params(request, "bootstrap data", [](const auto& v) { return EdgeBootstrapParams::from_json(v); });
    auto parsed = co_await std::move(reading);
    if (!parsed) co_return tl::unexpected(std::move(parsed.error()));
    EdgeBootstrapParams params = std::move(*parsed);

    log::info(kBootstrapTarget, "Bootstrap v2 (edge-bootstrap) received");
    // The legacy fields are refused before validation or the lock, so a mixed request changes
    // nothing.
    if (params.fw || params.nat) {
        co_return bootstrap_failed(RpcError::invalid_params("Legacy fields 'fw'/'nat' are not allowed in edge-bootstrap"));
    }
    if (params.transit) log_transit_declaration(*params.transit);
    if (auto problems = pf::validate_policy(params.policy, pf::PolicyValidationMode::Bootstrap)) {
        co_return bootstrap_failed(RpcError::invalid_params(fmt::format("Policy validation failed: {}", *problems)));
    }
    // An absent nat_rules field becomes an empty list, which is validated and applied like any
    // other.
    std::vector<pf::NatRule> nat_rules = params.nat_rules.value_or(std::vector<pf::NatRule>{});
    if (auto problems = pf::validate_nat_rules(nat_rules)) {
        co_return bootstrap_failed(RpcError::invalid_params(fmt::format("NAT validation failed: {}", *problems)));
    }
    // Taken before params.policy is moved into the job, since it is used for records and logs
    // after the apply.
    const std::uint64_t incarnation = params.policy.incarnation;
    auto holding = hold_deploy_lock(state);
    DeployGuard record = co_await std::move(holding);
    DeployRecord& rec = **record;

    // The skip needs all three conditions. With recorded fw_incarnation 5, a request with 5 is
    // answered "Bootstrap done" without applying, and one with 6 goes on. A daemon that is not yet
    // bootstrapped, or not on v2, re-applies even a lower incarnation.
    if (state->current_lifecycle() == Lifecycle::Bootstrapped && state->is_bootstrapped_v2() &&
        incarnation <= rec.fw_incarnation) {
        log::info(kBootstrapTarget, "Skipping re-bootstrap: incarnation {} <= current {}", incarnation, rec.fw_incarnation);
        co_return nlohmann::json("Bootstrap done");
    }

    // Emptied before the apply. If it fails, main_plan in the policy deploy sees no applied
    // settings and plans a full main reload.
    rec.applied_main.reset();
    const MainSettings main{params.policy.default_policy, params.policy.default_log, params.policy.tcp_strict};
    auto job = [ops = state->pfctl_ops(), paths = state->pf_paths(), policy = std::move(params.policy),
                nat_rules = std::move(nat_rules)] { return pf_applied(pf::apply_system_v2(*ops, paths, policy, nat_rules)); };
    auto step = run_apply(std::move(job), record);
    ApplyResult outcome = co_await std::move(step);
    // fw_incarnation is left unchanged on failure, so a retry with the same incarnation is not
    // skipped. The lock is released before the failure is logged and returned.
    if (!outcome) {
        state->record_component_failure("fw", incarnation, display_rpc_error(outcome.error()));
        record.reset();
        co_return bootstrap_failed(std::move(outcome.error()));
    }
    state->record_component_success("fw", incarnation);

    // The v2 flag, the applied main settings and the pflogger are set only after the main rule set
    // applied.
    state->set_bootstrapped_v2(true);
    rec.applied_main = main;
    state->start_pflogger(incarnation);

    // If routes fail, fw_incarnation is still the old value and the daemon was never marked
    // bootstrapped. A retry with the same incarnation therefore runs the whole bootstrap again.
    auto routes_step = apply_bootstrap_routes(state, std::move(params.routes), params.routes_incarnation);
    ApplyResult routes = co_await std::move(routes_step);
    if (!routes) {
        record.reset();
        co_return bootstrap_failed(std::move(routes.error()));
    }
    rec.fw_incarnation = incarnation;

    // DNS and DHCP outcomes are awaited but not checked here; the bootstrap is marked done after
    // them either way.
    auto dns_step = apply_bootstrap_dns(state, record, std::move(params.dns), params.dns_incarnation);
    co_await std::move(dns_step);
    auto dhcp_step = apply_bootstrap_dhcp(state, record, std::move(params.dhcp), params.dhcp_incarnation);
    co_await std::move(dhcp_step);

    state->mark_bootstrapped();
    log::info(kBootstrapTarget, "Bootstrap done (v2)");
    // The lock is released before the reply is returned.
    record.reset();
    co_return nlohmann::json("Bootstrap done");
}

}  // namespace zelkor::amqp::methods
