#include "amqp/dispatch.hpp"

#include <exception>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "amqp/bootstrap.hpp"
#include "amqp/router.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"

namespace zelkor::amqp {

tl::expected<IncomingMessage, RpcError> classify_message(std::string_view correlation_id, std::string_view body) {
    auto parsed = json::parse(body);
    if (!parsed) return tl::unexpected(RpcError::invalid_params(fmt::format("Invalid JSON: {}", parsed.error())));
    const nlohmann::json& msg = *parsed;

    const auto member = [&](const char* name) -> const nlohmann::json* {
        if (!msg.is_object()) return nullptr;
        const auto it = msg.find(name);
        return it == msg.end() ? nullptr : &*it;
    };
    const auto* jsonrpc = member("jsonrpc");
    const auto* id = member("id");
    if (!jsonrpc || !jsonrpc->is_string() || jsonrpc->get_ref<const std::string&>() != "2.0" || !id ||
        !id->is_string()) {
        return tl::unexpected(RpcError::not_json_rpc());
    }
    if (id->get_ref<const std::string&>() != correlation_id) return tl::unexpected(RpcError::id_mismatch());

    if (const auto* method = member("method"); method && method->is_string()) {
        auto request = JsonRpcRequest::from_json(msg);
        if (!request) return tl::unexpected(RpcError::not_json_rpc());
        return IncomingMessage(std::move(*request));
    }
    if (const auto* params = member("params")) {
        const auto data = params->is_object() ? params->find("data") : params->end();
        if (!params->is_object() || data == params->end()) {
            return tl::unexpected(RpcError::invalid_params("Missing params data"));
        }
        auto bootstrap = BootstrapData::from_json(*data);
        if (!bootstrap) {
            return tl::unexpected(RpcError::invalid_params(fmt::format("Invalid bootstrap data: {}", bootstrap.error())));
        }
        return IncomingMessage(std::move(*bootstrap));
    }
    return tl::unexpected(RpcError::unknown_rpc_type());
}

void redact_json(nlohmann::json& value) {
    // Depth is bounded by the parser, so the recursion is too.
    if (value.is_array()) {
        for (auto& element : value) redact_json(element);
    } else if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (it.key() == "pass" || it.key() == "private_key") {
                it.value() = "***";
            } else {
                redact_json(it.value());
            }
        }
    }
}

std::optional<std::string> check_reply_size(std::uint64_t reply_size, std::uint64_t limit,
                                            std::string_view correlation_id, std::string_view request_body,
                                            const JsonRpcResponse& reply) {
    if (reply_size <= limit) return std::nullopt;

    std::string method = "unknown method";
    if (auto request = json::parse(request_body); request && request->is_object()) {
        const auto it = request->find("method");
        if (it != request->end() && it->is_string()) method = it->get<std::string>();
    }

    std::string hint;
    if (reply.result && reply.result->is_object()) {
        const auto data = reply.result->find("data");
        if (data != reply.result->end() && data->is_object()) {
            const auto message = data->find("message");
            if (message != data->end() && message->is_object()) {
                for (auto it = message->begin(); it != message->end(); ++it) {
                    if (it->is_array()) {
                        hint = fmt::format(" Source: field `{}` holds {} entries.", it.key(), it->size());
                        break;
                    }
                }
            }
        }
    }
    return fmt::format(
        "Reply for {} (corr-ID {}) is {} bytes, over the {}-byte reply limit ( [AMQP] max_reply_bytes ): refusing "
        "to publish, the broker drops the channel on oversized messages.{} Fix: shrink the request ( narrower "
        "scope, shorter lease_time, smaller pflog window ) or raise max_reply_bytes if the broker allows more.",
        method, correlation_id, reply_size, limit, hint);
}

namespace {

// Writes and publishes the reply of one delivery; failures are logged, never retried.
asio::awaitable<void> publish_reply(const AmqpSession& session, const std::string& reply_queue,
                                    const std::string& correlation_id, const std::optional<Uuid>& id,
                                    std::string_view request_body, JsonRpcResponse reply) {
    std::string payload = write_compact(reply);
    if (log::enabled(log::Level::Debug)) {
        log::debug(log::kAmqpDispatch, "[out] queue: {} size: {} corr-ID: {} body:\n{}", reply_queue, payload.size(),
                   correlation_id, write_pretty(reply));
    }
    if (auto refusal =
            check_reply_size(payload.size(), current_max_reply_bytes(), correlation_id, request_body, reply)) {
        log::error(log::kAmqpDispatch, "{}", *refusal);
        payload = write_compact(build_error_reply(id, RpcError::internal(std::move(*refusal))));
    }
    auto published = co_await session.channel->basic_publish(std::string(), reply_queue, PublishOptions{},
                                                             std::move(payload),
                                                             Properties::with_correlation_id(correlation_id));
    if (!published) log::error(log::kAmqpDispatch, "Failed to send reply: {}", published.error().message);
}

// Runs the handler of one message. An exception escaping it (a bug, an allocation failure, a
// library throw) still gets its reply, Internal, and one error line naming the method; only an
// abort of this task ends it without a reply.
asio::awaitable<MethodResult> run_handler(std::shared_ptr<DaemonState> state, IncomingMessage message) {
    const auto* request = std::get_if<JsonRpcRequest>(&message);
    const std::string method = request ? request->method : std::string("bootstrap response");
    std::exception_ptr escaped;
    try {
        if (request) {
            auto routed = route_request(state, std::get<JsonRpcRequest>(std::move(message)));
            co_return co_await std::move(routed);
        }
        auto legacy = handle_legacy_bootstrap(state, std::get<BootstrapData>(std::move(message)));
        co_return co_await std::move(legacy);
    } catch (...) {
        escaped = std::current_exception();
    }
    const auto cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) std::rethrow_exception(escaped);
    const std::string what = detail::join_error_text(escaped);
    log::error(log::kAmqpDispatch, "Handler of {} ended with an exception: {}", method, what);
    co_return tl::unexpected(RpcError::internal(fmt::format("Handler of {} failed: {}", method, what)));
}

}  // namespace

asio::awaitable<void> handle_delivery(Delivery delivery, AmqpSession session, std::shared_ptr<DaemonState> state) {
    log::info(log::kAmqpDispatch, "Message received");
    const std::string correlation_id = delivery.properties.correlation_id.value_or("");
    const std::string reply_queue = delivery.properties.reply_to.value_or(std::string(kReplyQueue));
    log::debug(log::kAmqpDispatch, "[in] size: {} corr-ID: {} reply-to {}", delivery.body.size(), correlation_id,
               reply_queue);
    const std::optional<Uuid> correlation_uuid = parse_uuid(correlation_id);

    MethodResult outcome = tl::unexpected(RpcError::internal("unhandled"));
    if (correlation_id.empty()) {
        outcome = tl::unexpected(RpcError::invalid_message("CorrelationID is not set"));
    } else if (auto bad = utils::utf8_error(delivery.body)) {
        outcome = tl::unexpected(RpcError::invalid_message(fmt::format("Invalid UTF-8: {}", *bad)));
    } else {
        if (log::enabled(log::Level::Debug)) {
            if (auto body = json::parse(delivery.body)) {
                redact_json(*body);
                log::debug(log::kAmqpDispatch, "[in] body:\n{}", json::write_pretty(*body));
            }
        }
        auto message = classify_message(correlation_id, delivery.body);
        if (!message) {
            outcome = tl::unexpected(std::move(message.error()));
        } else {
            auto handling = run_handler(state, std::move(*message));
            outcome = co_await std::move(handling);
        }
    }

    JsonRpcResponse reply = outcome ? build_result_reply(correlation_uuid, std::move(*outcome))
                                    : build_error_reply(correlation_uuid, std::move(outcome.error()));
    auto publish = publish_reply(session, reply_queue, correlation_id, correlation_uuid, delivery.body, std::move(reply));
    co_await std::move(publish);
}

void log_transit_declaration(const TransitConfig& transit) {
    const std::string vhid = transit.carp_vhid ? fmt::format("Some({})", *transit.carp_vhid) : "None";
    log::info(log::kAmqpRpc,
              "Transit declaration received: {}/{} (carp_vhid: {}); not applied (declarative, see "
              "docs/07_t1_t0_contract.md)",
              transit.address.to_string(), transit.prefixlen, vhid);
}

}  // namespace zelkor::amqp
