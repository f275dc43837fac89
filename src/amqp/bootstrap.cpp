/*
 * Applies a bootstrap from the controller. The legacy handler takes the deploy lock, applies
 * firewall and NAT in one blocking job, runs the routes, DNS and DHCP steps in that order, and
 * then marks the daemon bootstrapped. Each step hands its guard to run_job with the deploy and
 * records its component's success or failure in the daemon state. A success stores the step's
 * incarnation behind the guard. A failure is recorded only when its incarnation is not older than
 * the stored one. A routes failure ends the bootstrap, while DNS and DHCP failures are only
 * recorded and logged.
 */
#include "amqp/bootstrap.hpp"

#include <fmt/format.h>

#include "amqp/dispatch.hpp"
#include "amqp/service_errors.hpp"
#include "dhcp/manager.hpp"
#include "dns/manager.hpp"
#include "pf/deploy.hpp"
#include "routes/deploy.hpp"
#include "utils/log.hpp"
#include "utils/log_text.hpp"

namespace zelkor::amqp {
namespace {

// These overloads are chosen by error type, so bootstrap_step_error converts a DNS or DHCP error
// without naming which one it is.
RpcError step_rpc_error(dns::DnsError err) { return dns_error_to_rpc_error(std::move(err)); }
RpcError step_rpc_error(dhcp::DhcpError err) { return dhcp_error_to_rpc_error(std::move(err)); }

// The error of a DNS or DHCP step, whether the deploy itself or its blocking task failed.
template <class E>
std::optional<RpcError> bootstrap_step_error(tl::expected<tl::expected<std::string, E>, RpcError> outcome) {
    // Outer error: the blocking task itself failed and already carries an RpcError.
    if (!outcome) return std::move(outcome.error());
    // Inner error: the deploy ran and failed, and its error is converted through the matching
    // overload above.
    if (!*outcome) return step_rpc_error(std::move(outcome->error()));
    return std::nullopt;
}

}  // namespace

asio::awaitable<ApplyResult> apply_bootstrap_routes(std::shared_ptr<DaemonState> state,
                                                    std::optional<std::vector<routes::StaticRoute>> routes,
                                                    std::uint64_t incarnation) {
    // With no routes section, nothing is applied or recorded, and the step succeeds.
    if (!routes) co_return ApplyResult{};
    auto acquired = co_await state->routes_lock.lock();
    // The routes lock guards its own incarnation counter, which is read and written below through
    // **guard.
    auto guard = share_guard(state, std::move(acquired));
    auto deploy = [ops = state->services().route_ops, path = state->services().routes_lkg_path,
                   list = std::move(*routes)] { return routes::deploy_routes(*ops, path, list); };
    auto job = run_job(std::move(deploy), guard);
    auto outcome = co_await std::move(job);
    std::optional<RpcError> failure;
    if (!outcome) {
        const std::string text = display_rpc_error(outcome.error());
        // A join error already displays with this prefix, so it is cut off to keep the log line
        // from repeating it: "Task join error: X" is logged as "Bootstrap routes task join error:
        // X".
        constexpr std::string_view kJoin = "Task join error: ";
        log::error(log::kAmqpBootstrap, "Bootstrap routes task join error: {}",
                   text.starts_with(kJoin) ? text.substr(kJoin.size()) : text);
        failure = std::move(outcome.error());
    } else if (!*outcome) {
        const std::string text = routes::display_route_error(outcome->error());
        log::error(log::kAmqpBootstrap, "Failed to apply bootstrap routes: {}", text);
        failure = RpcError::internal(text);
    }
    if (failure) {
        // The failure is recorded only if no newer incarnation has succeeded. With 7 stored, a
        // failing 5 leaves the status alone, while a failing 7 or 8 records it.
        if (incarnation >= **guard) {
            state->record_component_failure("routes", incarnation, display_rpc_error(*failure));
        }
        co_return tl::unexpected(std::move(*failure));
    }
    **guard = incarnation;
    state->record_component_success("routes", incarnation);
    // The lock is released before logging, since nothing below touches the counter.
    guard.reset();
    log::info(log::kAmqpBootstrap, "Bootstrap routes applied successfully");
    co_return ApplyResult{};
}

asio::awaitable<void> apply_bootstrap_dns(std::shared_ptr<DaemonState> state, DeployGuard guard,
                                          std::optional<dns::DnsData> dns, std::uint64_t incarnation) {
    if (!dns) co_return;
    auto deploy = [ops = state->pfctl_ops(), settings = state->services().dns_settings,
                   paths = state->services().dns_paths, data = std::move(*dns)] {
        return dns::deploy_dns(*ops, settings, data, paths);
    };
    // The guard travels with the job: an aborted handler keeps the deploy lock until it ends.
    auto job = run_job(std::move(deploy), guard);
    auto outcome = co_await std::move(job);
    auto error = bootstrap_step_error(std::move(outcome));
    // The deploy record is shared with the handler and the DHCP step through copies of one guard,
    // and DNS keeps its own incarnation field in it.
    DeployRecord& record = **guard;
    if (!error) {
        record.dns_incarnation = incarnation;
        state->record_component_success("dns", incarnation);
        log::info(log::kAmqpBootstrap, "Bootstrap DNS config applied successfully");
        co_return;
    }
    // This follows the same newest-wins rule as the routes failure.
    if (incarnation >= record.dns_incarnation) {
        state->record_component_failure("dns", incarnation, display_rpc_error(*error));
    }
    // A missing dnsmasq is only a warning. In either case the failure is already recorded and the
    // caller is not told.
    if (error->kind() == RpcError::Kind::DnsmasqNotAvailable) {
        log::warn(log::kAmqpBootstrap, "DNS bootstrap skipped: dnsmasq not available");
    } else {
        log::error(log::kAmqpBootstrap, "Failed to apply bootstrap DNS: {}", display_rpc_error(*error));
    }
}

asio::awaitable<void> apply_bootstrap_dhcp(std::shared_ptr<DaemonState> state, DeployGuard guard,
                                           std::optional<dhcp::DhcpData> dhcp, std::uint64_t incarnation) {
    if (!dhcp) co_return;
    auto deploy = [ops = state->pfctl_ops(), settings = state->services().dhcp_settings,
                   paths = state->services().dhcp_paths, data = std::move(*dhcp)] {
        return dhcp::deploy_dhcp(*ops, settings, data, paths);
    };
    // The guard travels with the job: an aborted handler keeps the deploy lock until it ends.
    auto job = run_job(std::move(deploy), guard);
    auto outcome = co_await std::move(job);
    auto error = bootstrap_step_error(std::move(outcome));
    DeployRecord& record = **guard;
    if (!error) {
        record.dhcp_incarnation = incarnation;
        state->record_component_success("dhcp", incarnation);
        log::info(log::kAmqpBootstrap, "Bootstrap DHCP config applied");
        co_return;
    }
    // DHCP uses its own incarnation field, with the same newest-wins rule.
    if (incarnation >= record.dhcp_incarnation) {
        state->record_component_failure("dhcp", incarnation, display_rpc_error(*error));
    }
    if (error->kind() == RpcError::Kind::DhcpdNotAvailable) {
        log::warn(log::kAmqpBootstrap, "DHCP bootstrap skipped: dhcpd not available");
    } else {
        log::error(log::kAmqpBootstrap, "Failed to apply bootstrap DHCP: {}", display_rpc_error(*error));
    }
}

asio::awaitable<MethodResult> handle_legacy_bootstrap(std::shared_ptr<DaemonState> state, BootstrapData data) {
    log::warn(log::kAmqpBootstrap,
              "DEPRECATED: legacy bootstrap response (contract v1) is deprecated; use the 'edge-bootstrap' method");
    log::info(log::kAmqpBootstrap, "Bootstrap response received");
    if (data.transit) log_transit_declaration(*data.transit);
    // The v2 sections are refused here, and a JSON null counts as absent.
    if ((data.policy && !data.policy->is_null()) || (data.nat_rules && !data.nat_rules->is_null())) {
        co_return tl::unexpected(RpcError::bootstrap_failed(
            "'policy'/'nat_rules' are not accepted in legacy bootstrap; use the 'edge-bootstrap' method"));
    }
    DeployData deploy{data.incarnation, std::move(data.nat), std::move(data.fw)};
    const std::uint64_t incarnation = data.incarnation;
    auto holding = hold_deploy_lock(state);
    // The guard is held across every step below, and the DNS and DHCP steps get copies of it.
    DeployGuard record = co_await std::move(holding);
    (*record)->applied_main.reset();
    (*record)->applied_policy.reset();

    auto job = [ops = state->pfctl_ops(), paths = state->pf_paths(), deploy = std::move(deploy)] {
        return pf::apply_system_v1(*ops, paths, deploy);
    };
    auto applying = run_job(std::move(job), record);
    auto applied = co_await std::move(applying);
    std::string failure;
    // Either the job could not run or pf refused the apply. Both cases fail fw and nat together,
    // because one apply covers both.
    if (!applied) {
        failure = display_rpc_error(applied.error());
    } else if (!*applied) {
        failure = pf::display_pf_error(applied->error());
    }
    if (!failure.empty()) {
        state->record_component_failure("fw", incarnation, failure);
        state->record_component_failure("nat", incarnation, failure);
        log::error(log::kAmqpBootstrap, "Bootstrap failed: {}", log::quoted(failure));
        // Returning here skips routes, DNS, DHCP and mark_bootstrapped.
        co_return tl::unexpected(RpcError::bootstrap_failed(std::move(failure)));
    }
    (*record)->fw_incarnation = incarnation;
    // The logger starts only after fw has applied, tagged with this incarnation.
    state->start_pflogger(incarnation);
    state->record_component_success("fw", incarnation);
    state->record_component_success("nat", incarnation);
    // The v2 flag is cleared before mark_bootstrapped below.
    state->set_bootstrapped_v2(false);

    auto routes_step = apply_bootstrap_routes(state, std::move(data.routes), data.routes_incarnation);
    auto routes = co_await std::move(routes_step);
    // A routes failure ends the handler with fw and nat already applied, and DNS, DHCP and
    // mark_bootstrapped are skipped.
    if (!routes) co_return tl::unexpected(std::move(routes.error()));
    auto dns_step = apply_bootstrap_dns(state, record, std::move(data.dns), data.dns_incarnation);
    // This step never fails the handler, because its outcome is recorded and logged inside.
    co_await std::move(dns_step);
    auto dhcp_step = apply_bootstrap_dhcp(state, record, std::move(data.dhcp), data.dhcp_incarnation);
    co_await std::move(dhcp_step);

    state->mark_bootstrapped();
    log::info(log::kAmqpBootstrap, "Bootstrap done");
    co_return nlohmann::json("Bootstrap done");
}

}  // namespace zelkor::amqp
