#pragma once
// The one entry point from delivery handling into the JSON-RPC methods.

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "amqp/deploy.hpp"
#include "amqp/records.hpp"
#include "amqp/rpc.hpp"
#include "amqp/state.hpp"

namespace zelkor::amqp {

// The method names, in the router's order.
inline constexpr std::array<std::string_view, 21> kMethodNames = {
    "edge-bootstrap",       "edge-deploy-rules",    "edge-deploy-policy",   "edge-deploy-nat",
    "edge-deploy-floating-ips", "edge-deploy-ha",   "edge-get-ha-status",   "edge-get-pfloggs",
    "edge-get-nat-stats",   "edge-get-fw-stats",    "edge-get-stats",       "edge-get-status",
    "edge-deploy-static-routes", "edge-deploy-dns", "edge-deploy-dhcp",     "edge-deploy-lb",
    "edge-deploy-waf",      "edge-get-lb-status",   "edge-get-lb-stats",    "edge-get-dns-status",
    "edge-get-dhcp-leases",
};

// Matches the method, applies the bootstrap gate (every method but "edge-bootstrap") and runs the
// handler. Every failure comes back as an RpcError; nothing is published here.
asio::awaitable<MethodResult> route_request(std::shared_ptr<DaemonState> state, JsonRpcRequest request);

// Reads the request's params as a record: "Missing params" when there are none, "Invalid {label}:
// {reader error}" when they do not read.
template <class Reader>
auto parse_params(const JsonRpcRequest& request, std::string_view label, Reader read)
    -> tl::expected<typename decltype(read(*request.params))::value_type, RpcError> {
    if (!request.params) return tl::unexpected(RpcError::missing_params());
    auto record = read(*request.params);
    if (!record) return tl::unexpected(RpcError::invalid_params(fmt::format("Invalid {}: {}", label, record.error())));
    return std::move(*record);
}

// The params of "edge-deploy-rules": the legacy rule deployment sits in the member "data".
tl::expected<DeployData, RpcError> parse_deploy_data(const JsonRpcRequest& request);

}  // namespace zelkor::amqp
