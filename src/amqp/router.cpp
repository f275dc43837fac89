#include "amqp/router.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "amqp/methods/methods.hpp"

namespace zelkor::amqp {
namespace {

struct Method {
    std::string_view name;
    methods::Handler handler;
};

// Every method and its handler, in the router's order.
constexpr std::array<Method, 21> kMethods{{
    {"edge-bootstrap", methods::edge_bootstrap},
    {"edge-deploy-rules", methods::edge_deploy_rules},
    {"edge-deploy-policy", methods::edge_deploy_policy},
    {"edge-deploy-nat", methods::edge_deploy_nat},
    {"edge-deploy-floating-ips", methods::edge_deploy_floating_ips},
    {"edge-deploy-ha", methods::edge_deploy_ha},
    {"edge-get-ha-status", methods::edge_get_ha_status},
    {"edge-get-pfloggs", methods::edge_get_pfloggs},
    {"edge-get-nat-stats", methods::edge_get_nat_stats},
    {"edge-get-fw-stats", methods::edge_get_fw_stats},
    {"edge-get-stats", methods::edge_get_stats},
    {"edge-get-status", methods::edge_get_status},
    {"edge-deploy-static-routes", methods::edge_deploy_static_routes},
    {"edge-deploy-dns", methods::edge_deploy_dns},
    {"edge-deploy-dhcp", methods::edge_deploy_dhcp},
    {"edge-deploy-lb", methods::edge_deploy_lb},
    {"edge-deploy-waf", methods::edge_deploy_waf},
    {"edge-get-lb-status", methods::edge_get_lb_status},
    {"edge-get-lb-stats", methods::edge_get_lb_stats},
    {"edge-get-dns-status", methods::edge_get_dns_status},
    {"edge-get-dhcp-leases", methods::edge_get_dhcp_leases},
}};

}  // namespace

namespace {

// The record read from the member "data" of the params, or the error to answer.
template <class V>
tl::expected<DeployData, RpcError> deploy_data_of(const V& params) {
    using A = json::Access<V>;
    tl::expected<DeployData, RpcError> out = tl::unexpected(RpcError::invalid_params("Missing params data"));
    if (!A::is_object(params)) return out;
    A::for_each_member(params, [&](std::string_view key, const V& data) {
        if (key != "data") return true;
        auto record = DeployData::from_json(data);
        if (record) out = std::move(*record);
        else out = tl::unexpected(RpcError::invalid_params(fmt::format("Invalid deploy data: {}", record.error())));
        return false;
    });
    return out;
}

}  // namespace

tl::expected<DeployData, RpcError> parse_deploy_data(const JsonRpcRequest& request) {
    if (!request.params) return tl::unexpected(RpcError::missing_params());
    return request.params->read([](const auto& v) { return deploy_data_of(v); });
}

std::vector<std::string_view> method_names() {
    std::vector<std::string_view> names;
    for (const Method& m : kMethods) names.push_back(m.name);
    return names;
}

asio::awaitable<MethodResult> route_request(std::shared_ptr<DaemonState> state, JsonRpcRequest request) {
    const auto method = std::find_if(kMethods.begin(), kMethods.end(),
                                     [&](const Method& m) { return m.name == request.method; });
    if (method == kMethods.end()) co_return tl::unexpected(RpcError::unknown_rpc_type());

    if (method->name != "edge-bootstrap") {
        auto gate = state->ensure_bootstrapped();
        if (!gate) co_return tl::unexpected(std::move(gate.error()));
    }
    auto handling = method->handler(std::move(state), std::move(request));
    co_return co_await std::move(handling);
}

}  // namespace zelkor::amqp
