#include "amqp/router.hpp"

#include "amqp/methods/methods.hpp"

namespace zelkor::amqp {
namespace {

// Handlers by the position of their method in kMethodNames.
constexpr std::array<methods::Handler, kMethodNames.size()> kHandlers = {
    methods::edge_bootstrap,            // edge-bootstrap
    methods::edge_deploy_rules,         // edge-deploy-rules
    methods::edge_deploy_policy,        // edge-deploy-policy
    methods::edge_deploy_nat,           // edge-deploy-nat
    methods::edge_deploy_floating_ips,  // edge-deploy-floating-ips
    methods::not_available,    // edge-deploy-ha
    methods::not_available,    // edge-get-ha-status
    methods::not_available,    // edge-get-pfloggs
    methods::edge_get_nat_stats,  // edge-get-nat-stats
    methods::edge_get_fw_stats,   // edge-get-fw-stats
    methods::edge_get_stats,   // edge-get-stats
    methods::edge_get_status,  // edge-get-status
    methods::edge_deploy_static_routes,  // edge-deploy-static-routes
    methods::not_available,    // edge-deploy-dns
    methods::not_available,    // edge-deploy-dhcp
    methods::not_available,    // edge-deploy-lb
    methods::not_available,    // edge-deploy-waf
    methods::not_available,    // edge-get-lb-status
    methods::not_available,    // edge-get-lb-stats
    methods::not_available,    // edge-get-dns-status
    methods::not_available,    // edge-get-dhcp-leases
};

}  // namespace

tl::expected<DeployData, RpcError> parse_deploy_data(const JsonRpcRequest& request) {
    if (!request.params) return tl::unexpected(RpcError::missing_params());
    const nlohmann::json& params = *request.params;
    const auto data = params.is_object() ? params.find("data") : params.end();
    if (!params.is_object() || data == params.end()) {
        return tl::unexpected(RpcError::invalid_params("Missing params data"));
    }
    auto record = DeployData::from_json(*data);
    if (!record) return tl::unexpected(RpcError::invalid_params(fmt::format("Invalid deploy data: {}", record.error())));
    return std::move(*record);
}

asio::awaitable<MethodResult> route_request(std::shared_ptr<DaemonState> state, JsonRpcRequest request) {
    std::size_t index = 0;
    while (index < kMethodNames.size() && kMethodNames[index] != request.method) ++index;
    if (index == kMethodNames.size()) co_return tl::unexpected(RpcError::unknown_rpc_type());

    if (kMethodNames[index] != "edge-bootstrap") {
        auto gate = state->ensure_bootstrapped();
        if (!gate) co_return tl::unexpected(std::move(gate.error()));
    }
    const methods::Handler handler = kHandlers[index];
    auto result = co_await handler(std::move(state), std::move(request));
    co_return result;
}

}  // namespace zelkor::amqp
