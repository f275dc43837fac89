/*
 * Applies a static routes deploy request. The stored routes incarnation lives behind routes_lock,
 * which is held from the gate through the apply. The job runs routes::deploy_routes and, on
 * success, writes that call's result into a reply string shared with the handler. run->record then
 * answers with that string.
 */
#include <memory>
#include <string>

#include "amqp/methods/methods.hpp"
#include "amqp/router.hpp"
#include "routes/deploy.hpp"

namespace zelkor::amqp::methods {
namespace {

constexpr DeployMethod kRoutes{
    .target = "zelkor_edge_daemon::amqp::methods::edge_deploy_static_routes",
    .component = "routes",
    .done = "Deploy routes done",
    .contract = "",
    .skipping = "Skipping routes deploy: incarnation {} <= current {}",
};

}  // namespace

asio::awaitable<MethodResult> edge_deploy_static_routes(std::shared_ptr<DaemonState> state, JsonRpcRequest request) {
    auto reading = read_params(request, "deploy routes params",
                               [](const auto& v) { return routes::DeployRoutesParams::from_json(v); });
    auto params = co_await std::move(reading);
    if (!params) co_return tl::unexpected(std::move(params.error()));
    log::info(kRoutes.target, "Deploying static routes");

    // The guard is moved into pass_gates, so the lock is held until run ends.
    auto acquired = co_await state->routes_lock.lock();
    auto guard = share_guard(state, std::move(acquired));
    std::uint64_t& stored = **guard;
    // kRoutes has an empty contract text; the gate compares the request's incarnation with the
    // stored one, passed by reference.
    auto run = pass_gates(state, kRoutes, params->incarnation, std::move(guard), stored);
    if (!run) co_return std::move(run.error());

    // The reply names the routes the table held already; the job fills it in on success.
    auto done = std::make_shared<std::string>(kRoutes.done);
    auto job = [ops = state->services().route_ops, path = state->services().routes_lkg_path,
                list = std::move(params->routes), done]() -> ApplyResult {
        auto deployed = routes::deploy_routes(*ops, path, list);
        // On failure the shared string keeps its starting text kRoutes.done, so it is overwritten
        // only by a successful result.
        if (deployed) *done = *deployed;
        return applied(std::move(deployed), RpcError::from_route_error);
    };
    auto applying = run->apply(std::move(job));
    auto applied = co_await std::move(applying);
    // The string is read only after the job has ended, so the read does not race with the job's
    // write.
    co_return run->record(std::move(applied), *done);
}

}  // namespace zelkor::amqp::methods
