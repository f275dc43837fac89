// The contract-v1 deploy of legacy filter and NAT rules. It has no incarnation gate: every
// accepted request is applied, and it records "fw" and "nat" together.

#include <fmt/format.h>

#include "amqp/methods/methods.hpp"
#include "amqp/router.hpp"
#include "pf/deploy.hpp"
#include "pf/legacy.hpp"

namespace zelkor::amqp::methods {
namespace {

constexpr std::string_view kRulesTarget = "zelkor_edge_daemon::amqp::methods::edge_deploy_rules";

MethodResult rules_failed(RpcError err) {
    return log_failure(tl::unexpected(std::move(err)), kRulesTarget, "Failed to deploy rules: {}");
}

}  // namespace

asio::awaitable<MethodResult> edge_deploy_rules(std::shared_ptr<DaemonState> state, JsonRpcRequest request) {
    auto reading = read_request_params(request, [](const JsonRpcRequest& r) { return parse_deploy_data(r); });
    auto data = co_await std::move(reading);
    if (!data) co_return tl::unexpected(std::move(data.error()));

    log::warn(kRulesTarget,
              "DEPRECATED: 'edge-deploy-rules' (contract v1) is deprecated; use 'edge-deploy-policy' and "
              "'edge-deploy-nat' after 'edge-bootstrap'");
    log::info(kRulesTarget, "Deploying rules");

    // The legacy texts go into pf rule text as they are, so they are refused here, before the
    // lock, with the rule and field named.
    if (auto problems = pf::validate_legacy_rules(*data)) {
        co_return rules_failed(RpcError::invalid_params(pf::legacy_validation_failed(*problems)));
    }
    auto holding = hold_deploy_lock(state);
    DeployGuard record = co_await std::move(holding);
    if (state->is_bootstrapped_v2()) {
        co_return rules_failed(RpcError::invalid_params("Legacy rules deploy is not allowed after bootstrap v2"));
    }

    const std::uint64_t incarnation = data->incarnation;
    auto job = [ops = state->pfctl_ops(), paths = state->pf_paths(), data = std::move(*data)] {
        return pf_applied(pf::apply_user_rules(*ops, paths, data));
    };
    auto applying = run_apply(std::move(job), record);
    ApplyResult applied = co_await std::move(applying);
    if (!applied) {
        const std::string text = display_rpc_error(applied.error());
        state->record_component_failure("fw", incarnation, text);
        state->record_component_failure("nat", incarnation, text);
        co_return rules_failed(std::move(applied.error()));
    }
    state->record_component_success("fw", incarnation);
    state->record_component_success("nat", incarnation);
    (*record)->fw_incarnation = incarnation;
    record.reset();
    state->start_pflogger(incarnation);
    co_return nlohmann::json("Deploy rules done");
}

}  // namespace zelkor::amqp::methods
