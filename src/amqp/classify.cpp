/*
 * Sorts a delivered body into a JSON-RPC request, a legacy bootstrap answer or the RpcError to
 * reply with, and builds the refusal texts for oversized requests and replies. classify_message
 * validates the whole text, then scans the top-level members of a TextValue read in place. The
 * jsonrpc and id checks come before the kind of message is chosen, so a wrong id is refused
 * whatever the body holds. reply_size_hint names the first array under result.data.message, and
 * its text is handed to reply_refusal as the hint.
 */
#include "amqp/classify.hpp"

#include <utility>

#include <fmt/format.h>

#include "json/parse.hpp"

namespace zelkor::amqp {

tl::expected<IncomingMessage, RpcError> classify_message(std::string_view correlation_id,
                                                         std::shared_ptr<const std::string> body) {
    // The body is checked whole, then read in place: as a parsed value, a large request would
    // take many times its size.
    if (auto bad = json::check(*body)) {
        return tl::unexpected(RpcError::invalid_params(fmt::format("Invalid JSON: {}", *bad)));
    }
    using A = json::Access<json::TextValue>;
    const json::TextValue msg(*body);
    // A key that appears twice keeps its last value, since each match overwrites the earlier one.
    std::optional<json::TextValue> jsonrpc, id, method, params;
    // A body whose top level is not an object leaves all four members empty and is refused below
    // as not JSON-RPC.
    if (A::is_object(msg)) {
        A::for_each_member(msg, [&](std::string_view key, const json::TextValue& value) {
            if (key == "jsonrpc") jsonrpc = value;
            else if (key == "id") id = value;
            else if (key == "method") method = value;
            else if (key == "params") params = value;
            return true;
        });
    }
    // The id must be a string: a numeric id such as 1 gives not_json_rpc rather than id_mismatch.
    if (!jsonrpc || !A::is_string(*jsonrpc) || A::get_string(*jsonrpc) != "2.0" || !id || !A::is_string(*id)) {
        return tl::unexpected(RpcError::not_json_rpc());
    }
    // For example, id "a" on a delivery with correlation id "b" is refused as id_mismatch.
    if (A::get_string(*id) != correlation_id) return tl::unexpected(RpcError::id_mismatch());

    // A string method wins over params: a body with both is a request. A method that is not a
    // string falls through to the params branch.
    if (method && A::is_string(*method)) {
        // The body is moved into the request here and not touched again.
        auto request = JsonRpcRequest::from_text(std::move(body));
        if (!request) return tl::unexpected(RpcError::not_json_rpc());
        return IncomingMessage(std::move(*request));
    }
    // Params that are not an object leave data empty and give "Missing params data".
    if (params) {
        std::optional<json::TextValue> data;
        if (A::is_object(*params)) {
            A::for_each_member(*params, [&](std::string_view key, const json::TextValue& value) {
                if (key == "data") data = value;
                return true;
            });
        }
        if (!data) return tl::unexpected(RpcError::invalid_params("Missing params data"));
        auto bootstrap = BootstrapData::from_json(*data);
        if (!bootstrap) {
            return tl::unexpected(RpcError::invalid_params(fmt::format("Invalid bootstrap data: {}", bootstrap.error())));
        }
        return IncomingMessage(std::move(*bootstrap));
    }
    // Reached with no string method and no params, for example {"jsonrpc":"2.0","id":"x"}.
    return tl::unexpected(RpcError::unknown_rpc_type());
}

tl::expected<IncomingMessage, RpcError> classify_message(std::string_view correlation_id, std::string_view body) {
    return classify_message(correlation_id, std::make_shared<const std::string>(body));
}

std::string reply_size_hint(const ReplyBody::FirstArray& first) {
    // Key "rules", count 5000 and at_least set give " Source: field `rules` holds at least 5000
    // entries."; the leading space lets it follow the refusal's sentence.
    return fmt::format(" Source: field `{}` holds {}{} entries.", first.key, first.at_least ? "at least " : "",
                       first.count);
}

std::string reply_size_hint(const JsonRpcResponse& reply) {
    if (reply.result && reply.result->is_object()) {
        const auto data = reply.result->find("data");
        if (data != reply.result->end() && data->is_object()) {
            const auto message = data->find("message");
            if (message != data->end() && message->is_object()) {
                for (auto it = message->begin(); it != message->end(); ++it) {
                    // Only the first array in the message object's iteration order is named; later
                    // arrays are ignored.
                    if (it->is_array()) return reply_size_hint(ReplyBody::FirstArray{it.key(), it->size()});
                }
            }
        }
    }
    // A reply without result, or with another shape, gets an empty hint, and the refusal text then
    // carries none.
    return {};
}

std::optional<std::string> reply_refusal(std::uint64_t reply_size, std::uint64_t limit, std::string_view correlation_id,
                                         std::string_view method, std::string_view hint, bool size_at_least) {
    // A reply of exactly `limit` bytes passes; one byte more is refused.
    if (reply_size <= limit) return std::nullopt;
    return fmt::format(
        "Reply for {} (corr-ID {}) is {}{} bytes, over the {}-byte reply limit ( [AMQP] max_reply_bytes ): refusing "
        "to publish, the broker drops the channel on oversized messages.{} Fix: shrink the request ( narrower "
        "scope, shorter lease_time, smaller pflog window ) or raise max_reply_bytes if the broker allows more.",
        method, correlation_id, size_at_least ? "at least " : "", reply_size, limit, hint);
}

std::optional<std::string> check_request_size(std::uint64_t body_size, std::uint64_t limit,
                                              std::string_view correlation_id) {
    // As for replies: a body equal to the limit is read, a larger one is refused.
    if (body_size <= limit) return std::nullopt;
    return fmt::format(
        "Request (corr-ID {}) is {} bytes, over the {}-byte request limit ( [AMQP] max_reply_bytes ): refused "
        "unread. Fix: split the request or raise max_reply_bytes if the broker allows more.",
        correlation_id, body_size, limit);
}

}  // namespace zelkor::amqp
