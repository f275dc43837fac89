#include "amqp/classify.hpp"

#include <fmt/format.h>

#include "json/parse.hpp"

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

}  // namespace zelkor::amqp
