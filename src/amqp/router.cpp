#include "amqp/router.hpp"

#include "amqp/methods/methods.hpp"

namespace zelkor::amqp {
namespace {

// Handlers by the position of their method in kMethodNames.
constexpr std::array<methods::Handler, kMethodNames.size()> kHandlers = {
    methods::not_available,    // edge-bootstrap
    methods::not_available,    // edge-deploy-rules
    methods::not_available,    // edge-deploy-policy
    methods::not_available,    // edge-deploy-nat
    methods::not_available,    // edge-deploy-floating-ips
    methods::not_available,    // edge-deploy-ha
    methods::not_available,    // edge-get-ha-status
    methods::not_available,    // edge-get-pfloggs
    methods::not_available,    // edge-get-nat-stats
    methods::not_available,    // edge-get-fw-stats
    methods::not_available,    // edge-get-stats
    methods::edge_get_status,  // edge-get-status
    methods::not_available,    // edge-deploy-static-routes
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
