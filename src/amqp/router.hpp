#pragma once
// The one entry point from delivery handling into the JSON-RPC methods.

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "amqp/deploy.hpp"
#include "amqp/records.hpp"
#include "amqp/rpc.hpp"
#include "amqp/schedule.hpp"
#include "amqp/state.hpp"
#include "utils/async/run_blocking.hpp"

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

// What a handler reads its request's params with: `read(request)` (a tl::expected of the record or
// the RpcError to answer), the params given up once read (the record holds what the handler needs;
// the params would otherwise keep the request's body alive to the handler's end). Params up to
// kSortHereMaxBody are read here; larger ones in a job on the blocking pool, as their body was
// checked: reading megabytes in place takes a while (tenths of a second for 30 MB of small
// records), and the runtime's thread serves every other request meanwhile. The job lets the
// params and their body go on the pool. A reader that throws fails the handler as it would here.
template <class Read>
asio::awaitable<std::invoke_result_t<Read&, const JsonRpcRequest&>> read_request_params(JsonRpcRequest& request,
                                                                                        Read read) {
    if (!request.params || request.params->text().size() <= kSortHereMaxBody) {
        auto record = read(std::as_const(request));
        request.params.reset();
        co_return record;
    }
    JsonRpcRequest params_only;
    params_only.params = std::exchange(request.params, std::nullopt);
    auto job = [params_only = std::move(params_only), read = std::move(read)] { return read(params_only); };
    auto reading = utils::run_blocking(std::move(job));
    co_return co_await std::move(reading);
}

// parse_params the same way.
template <class Reader>
auto read_params(JsonRpcRequest& request, std::string_view label, Reader read) {
    return read_request_params(request, [label, read](const JsonRpcRequest& r) { return parse_params(r, label, read); });
}

// The params of "edge-deploy-rules": the legacy rule deployment sits in the member "data".
tl::expected<DeployData, RpcError> parse_deploy_data(const JsonRpcRequest& request);

}  // namespace zelkor::amqp
