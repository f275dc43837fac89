#pragma once
// The one entry point from delivery handling into the JSON-RPC methods.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "amqp/deploy.hpp"
#include "amqp/records.hpp"
#include "amqp/rpc.hpp"
#include "amqp/state.hpp"

namespace zelkor::amqp {

// The method names, in the router's order.
std::vector<std::string_view> method_names();

// Matches the method, applies the bootstrap gate (every method but "edge-bootstrap") and runs the
// handler. Every failure comes back as an RpcError; nothing is published here.
asio::awaitable<MethodResult> route_request(std::shared_ptr<DaemonState> state, JsonRpcRequest request);

// Reads the request's params as a record: "Missing params" when there are none, "Invalid {label}:
// {reader error}" when they do not read. `read` takes the params as a value and as text
// (RequestParams::read), with the same outcome.
template <class Reader>
auto parse_params(const JsonRpcRequest& request, std::string_view label, Reader read)
    -> tl::expected<typename decltype(read(std::declval<const nlohmann::json&>()))::value_type, RpcError> {
    if (!request.params) return tl::unexpected(RpcError::missing_params());
    auto record = request.params->read(read);
    if (!record) return tl::unexpected(RpcError::invalid_params(fmt::format("Invalid {}: {}", label, record.error())));
    return std::move(*record);
}
// The same, giving the params up once read: the record holds what the handler needs, and the
// params (a span of the request's body, which they keep alive) would otherwise hold the whole body
// beside it to the handler's end.
template <class Reader>
auto parse_params(JsonRpcRequest& request, std::string_view label, Reader read) {
    auto record = parse_params(std::as_const(request), label, read);
    request.params.reset();
    return record;
}

// The params of "edge-deploy-rules": the legacy rule deployment sits in the member "data". Their
// value is given up once read, as above.
tl::expected<DeployData, RpcError> parse_deploy_data(JsonRpcRequest& request);

}  // namespace zelkor::amqp
