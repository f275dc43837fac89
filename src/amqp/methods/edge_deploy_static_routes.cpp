#include "amqp/methods/methods.hpp"
#include "amqp/router.hpp"
#include "routes/deploy.hpp"

namespace zelkor::amqp::methods {
namespace {

constexpr std::string_view kTarget = "zelkor_edge_daemon::amqp::methods::edge_deploy_static_routes";
constexpr std::string_view kDone = "Deploy routes done";

}  // namespace

asio::awaitable<MethodResult> edge_deploy_static_routes(std::shared_ptr<DaemonState> state, JsonRpcRequest request) {
    auto parsed = parse_params(request, "deploy routes params", routes::DeployRoutesParams::from_json);
    if (!parsed) co_return tl::unexpected(std::move(parsed.error()));
    routes::DeployRoutesParams params = std::move(*parsed);
    log::info(kTarget, "Deploying static routes");

    auto acquired = co_await state->routes_lock.lock();
    auto guard = share_guard(state, std::move(acquired));
    std::uint64_t& stored = **guard;
    if (params.incarnation <= stored) {
        log::info(kTarget, "Skipping routes deploy: incarnation {} <= current {}", params.incarnation, stored);
        co_return nlohmann::json(std::string(kDone));
    }

    auto deploy = [ops = state->services().route_ops, path = state->services().routes_lkg_path,
                   list = std::move(params.routes)] { return routes::deploy_routes(*ops, path, list); };
    auto job = run_job(std::move(deploy), guard);
    auto outcome = co_await std::move(job);
    std::optional<RpcError> failure;
    if (!outcome) {
        failure = std::move(outcome.error());
    } else if (!*outcome) {
        failure = RpcError::from_route_error(std::move(outcome->error()));
    }
    if (failure) {
        state->record_component_failure("routes", params.incarnation, display_rpc_error(*failure));
        guard.reset();
        co_return tl::unexpected(std::move(*failure));
    }
    stored = params.incarnation;
    state->record_component_success("routes", params.incarnation);
    guard.reset();
    co_return nlohmann::json(std::move(**outcome));
}

}  // namespace zelkor::amqp::methods
