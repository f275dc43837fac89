#pragma once
// The pure steps of delivery handling: sorting a body into a request or a legacy bootstrap
// response, the request and reply size checks. No I/O and no coroutines, so
// fuzzers built with another compiler can take this file alone.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "amqp/records.hpp"
#include "amqp/rpc.hpp"

namespace zelkor::amqp {

// A JSON-RPC request, or the controller's answer to the bootstrap request (contract v1).
using IncomingMessage = std::variant<JsonRpcRequest, BootstrapData>;

// Sorts a message body into a request, a legacy bootstrap response or the error to answer. A
// request's params stay in the body, which they keep alive (RequestParams).
tl::expected<IncomingMessage, RpcError> classify_message(std::string_view correlation_id,
                                                         std::shared_ptr<const std::string> body);
// The same over a copy of `body`.
tl::expected<IncomingMessage, RpcError> classify_message(std::string_view correlation_id, std::string_view body);

// Nothing when a reply of `reply_size` bytes may be published; otherwise the refusal text, naming
// the request's method ("unknown method" when it has none) and the reply's source hint
// (reply_size_hint). With `size_at_least`, the reply is `reply_size` bytes or more: so says the text.
std::optional<std::string> reply_refusal(std::uint64_t reply_size, std::uint64_t limit, std::string_view correlation_id,
                                         std::string_view method, std::string_view hint, bool size_at_least = false);

// Nothing when a request of `body_size` bytes may be read; otherwise the refusal text. A request
// may be as large as the largest reply (`limit`, max_reply_bytes).
std::optional<std::string> check_request_size(std::uint64_t body_size, std::uint64_t limit,
                                              std::string_view correlation_id);

// " Source: field `{key}` holds {count} entries." for the first member of the result's message
// object whose value is an array; empty when the reply has none.
std::string reply_size_hint(const JsonRpcResponse& reply);
std::string reply_size_hint(const ReplyBody::FirstArray& first);

}  // namespace zelkor::amqp
