/*
 * Applies an HA deploy request and answers HA status queries. Both go through ha_lock, which
 * guards the HaRuntime with its incarnation and last applied config. A deploy holds that lock
 * across the incarnation gate, pass_gates, the job that validates and applies, and the store of
 * the config. A status query only copies the config under the lock and then reads the status from
 * the system without it.
 */
#include <fmt/format.h>

#include "amqp/methods/methods.hpp"
#include "amqp/router.hpp"
#include "ha/ha.hpp"

namespace zelkor::amqp::methods {
namespace {

constexpr DeployMethod kHa{
    .target = "zelkor_edge_daemon::amqp::methods::edge_deploy_ha",
    .component = "ha",
    .done = "Deploy HA done",
    .contract = "HA deploy requires bootstrap v2 (edge-bootstrap)",
    .skipping = "Skipping HA deploy: incarnation {} <= current {}",
};

// A kernel-module error is logged here in full and replaced by the plain ha_not_available error.
// Every other kind is converted by from_ha_error.
RpcError ha_error_to_rpc_error(ha::HaError err) {
    if (err.kind == ha::HaError::Kind::KernelModules) {
        log::error(kHa.target, "{}", ha::display_ha_error(err));
        return RpcError::ha_not_available();
    }
    return RpcError::from_ha_error(std::move(err));
}

}  // namespace

asio::awaitable<MethodResult> edge_deploy_ha(std::shared_ptr<DaemonState> state, JsonRpcRequest request) {
    auto reading =
        read_params(request, "deploy HA params", [](const auto& v) { return ha::DeployHaParams::from_json(v); });
    auto params = co_await std::move(reading);
    if (!params) co_return tl::unexpected(std::move(params.error()));
    log::info(kHa.target, "Deploying HA");

    // The guard from share_guard is later moved into pass_gates, so the lock stays held for the
    // whole run.
    auto acquired = co_await state->ha_lock.lock();
    auto guard = share_guard(state, std::move(acquired));
    HaRuntime& ha_state = **guard;
    // A stale request is answered as done whatever the contract: the incarnation gate comes first.
    if (params->incarnation <= ha_state.incarnation) {
        // Both incarnations are converted to uint64 for the format. For example, a request with 3
        // against a stored 3 logs and returns kHa.done.
        log::info(kHa.target, kHa.skipping, std::uint64_t{params->incarnation}, std::uint64_t{ha_state.incarnation});
        co_return nlohmann::json(std::string(kHa.done));
    }
    // The stored incarnation is passed by reference together with the guard that owns it.
    auto run = pass_gates(state, kHa, params->incarnation, std::move(guard), ha_state.incarnation);
    if (!run) co_return std::move(run.error());

    // One copy of the records, shared with the job and kept once it has applied them.
    const auto config = std::make_shared<ha::HaConfig>(std::move(params->config));
    auto job = [ops = state->services().ha_ops, path = state->services().ha_lkg_path, config]() -> ApplyResult {
        // Validation runs inside the job because it needs the HA ops. It therefore happens under
        // the lock and after the gates, and its failure comes back as InvalidParams.
        if (auto problems = ha::validate_ha_config(*ops, *config)) {
            return tl::unexpected(RpcError::invalid_params(fmt::format("HA validation failed: {}", *problems)));
        }
        return applied(ha::apply_ha(*ops, path, *config), ha_error_to_rpc_error);
    };
    auto applying = run->apply(std::move(job));
    auto applied = co_await std::move(applying);
    // InvalidParams errors, validation included, get no log line here; every other failure is
    // logged once.
    if (!applied && applied.error().kind() != RpcError::Kind::InvalidParams) {
        log::error(kHa.target, "Failed to deploy HA: {}", display_rpc_error(applied.error()));
    }
    // The config is stored only on success, so status queries keep using the last config that
    // applied.
    if (applied) ha_state.config = std::move(*config);  // the job has ended
    co_return run->record(std::move(applied));
}

// The config is copied and the lock is released before the status job runs. Without an applied
// config, the query returns ha_not_available.
asio::awaitable<MethodResult> edge_get_ha_status(std::shared_ptr<DaemonState> state, JsonRpcRequest) {
    std::optional<ha::HaConfig> config;
    {
        auto held = co_await state->ha_lock.lock();
        config = (*held).config;
    }
    if (!config) co_return tl::unexpected(RpcError::ha_not_available());
    auto read = [ops = state->services().ha_ops, config = std::move(*config)] { return ha::get_ha_status(*ops, config); };
    auto job = run_job(std::move(read));
    auto status = co_await std::move(job);
    // There are two error layers: the first is the job runner's own, the second an HaError from
    // get_ha_status.
    if (!status) co_return tl::unexpected(std::move(status.error()));
    if (!*status) co_return tl::unexpected(RpcError::from_ha_error(std::move(status->error())));
    co_return std::move(**status);
}

}  // namespace zelkor::amqp::methods
