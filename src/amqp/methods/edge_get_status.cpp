/*
 * Builds the daemon status reply from one snapshot of the component states; it needs no job or
 * await since it only reads state.
 */
#include "amqp/methods/methods.hpp"

namespace zelkor::amqp::methods {

nlohmann::json build_status(const DaemonState& state) {
    const auto services = state.snapshot_component_status();
    nlohmann::json body = nlohmann::json::object();
    body["consolidated"] = deploy_state_text(consolidated_state(services));
    // The schema reads "v2" only when the state reports a v2 bootstrap, otherwise "v1".
    body["schema"] = state.is_bootstrapped_v2() ? "v2" : "v1";
    nlohmann::json map = nlohmann::json::object();
    for (const auto& [name, status] : services) map[name] = component_status_json(status);
    body["services"] = std::move(map);
    return body;
}

asio::awaitable<MethodResult> edge_get_status(std::shared_ptr<DaemonState> state, JsonRpcRequest) {
    co_return build_status(*state);
}

}  // namespace zelkor::amqp::methods
