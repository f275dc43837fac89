#pragma once
// One delivery from its arrival to its one reply.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "amqp/client.hpp"
#include "amqp/connection.hpp"
#include "amqp/deploy.hpp"
#include "amqp/records.hpp"
#include "amqp/rpc.hpp"
#include "amqp/state.hpp"

namespace zelkor::amqp {

// A JSON-RPC request, or the controller's answer to the bootstrap request (contract v1).
using IncomingMessage = std::variant<JsonRpcRequest, BootstrapData>;

// Sorts a message body into a request, a legacy bootstrap response or the error to answer.
tl::expected<IncomingMessage, RpcError> classify_message(std::string_view correlation_id, std::string_view body);

// Masks the values of every "pass" and "private_key" key, at any depth; for debug logs only.
void redact_json(nlohmann::json& value);

// Nothing when the reply may be published; otherwise the refusal text.
std::optional<std::string> check_reply_size(std::uint64_t reply_size, std::uint64_t limit,
                                            std::string_view correlation_id, std::string_view request_body,
                                            const JsonRpcResponse& reply);

// Carries one delivery to its one reply on the reply-to queue ("reply_queue" when absent), with
// the delivery's correlation id. Runs as its own task; everything it has to say goes to the reply
// or to the log.
asio::awaitable<void> handle_delivery(Delivery delivery, AmqpSession session, std::shared_ptr<DaemonState> state);

// "Transit declaration received: ..." at info; the transit record is never applied.
void log_transit_declaration(const TransitConfig& transit);

}  // namespace zelkor::amqp
