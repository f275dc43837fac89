#include "amqp/classify.hpp"

#include <utility>

#include <fmt/format.h>

#include "json/parse.hpp"
#include "json/write.hpp"
#include "utils/secret_text.hpp"
#include "utils/text.hpp"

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
    std::optional<json::TextValue> jsonrpc, id, method, params;
    if (A::is_object(msg)) {
        A::for_each_member(msg, [&](std::string_view key, const json::TextValue& value) {
            if (key == "jsonrpc") jsonrpc = value;
            else if (key == "id") id = value;
            else if (key == "method") method = value;
            else if (key == "params") params = value;
            return true;
        });
    }
    if (!jsonrpc || !A::is_string(*jsonrpc) || A::get_string(*jsonrpc) != "2.0" || !id || !A::is_string(*id)) {
        return tl::unexpected(RpcError::not_json_rpc());
    }
    if (A::get_string(*id) != correlation_id) return tl::unexpected(RpcError::id_mismatch());

    if (method && A::is_string(*method)) {
        auto request = JsonRpcRequest::from_text(std::move(body));
        if (!request) return tl::unexpected(RpcError::not_json_rpc());
        return IncomingMessage(std::move(*request));
    }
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
    return tl::unexpected(RpcError::unknown_rpc_type());
}

tl::expected<IncomingMessage, RpcError> classify_message(std::string_view correlation_id, std::string_view body) {
    return classify_message(correlation_id, std::make_shared<const std::string>(body));
}

namespace {

constexpr const char* kMasked = "***";

// Records that the readers also take in array form (element i is field i) and that hold a
// secret, with the member name their lists or values are read under.
enum class Tuple { None, Certificate, CarpVhid, WafTls, WafSite };

bool is_key(std::string_view key, std::string_view name) { return utils::equals_ignoring_case(key, name); }

Tuple tuple_under(std::string_view key) {
    if (is_key(key, "certificates")) return Tuple::Certificate;
    if (is_key(key, "carp")) return Tuple::CarpVhid;
    if (is_key(key, "sites")) return Tuple::WafSite;
    return Tuple::None;
}

void redact_value(nlohmann::json& value, std::string_view key);

void redact_tuple(nlohmann::json& value, Tuple tuple) {
    if (!value.is_array()) {
        redact_value(value, {});
        return;
    }
    // Position of the secret: Certificate [id, pem_encoded, private_key], CarpVhid [vhid, iface,
    // vip, pass, advskew, advbase], WafTls [port, certificate, private_key].
    std::size_t secret = value.size();
    if (tuple == Tuple::Certificate || tuple == Tuple::WafTls) secret = 2;
    if (tuple == Tuple::CarpVhid) secret = 3;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (i == secret) {
            value[i] = kMasked;
        } else if (tuple == Tuple::WafSite && i == 2) {
            redact_value(value[i], "tls");  // WafSite [iface, listen, tls, backend]
        } else {
            redact_value(value[i], {});
        }
    }
}

// `key`: the member name the value sits under, empty for a list element or the root.
void redact_value(nlohmann::json& value, std::string_view key) {
    // Depth is bounded by the parser, so the recursion is too.
    if (value.is_string()) {
        if (utils::holds_private_key(value.get_ref<const std::string&>())) value = kMasked;
    } else if (value.is_array()) {
        if (is_key(key, "tls")) {
            redact_tuple(value, Tuple::WafTls);
            return;
        }
        const Tuple element = tuple_under(key);
        for (auto& item : value) {
            if (element == Tuple::None) redact_value(item, {});
            else redact_tuple(item, element);
        }
    } else if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (utils::is_secret_key(it.key())) {
                it.value() = kMasked;
            } else {
                redact_value(it.value(), it.key());
            }
        }
    }
}

}  // namespace

void redact_json(nlohmann::json& value) { redact_value(value, {}); }

std::optional<std::string> logged_body(std::string_view body) {
    auto parsed = json::parse(body);
    if (!parsed) return std::nullopt;
    redact_json(*parsed);
    // Only the part shown is written out: the whole pretty text would be a second copy of the
    // body, and larger.
    const auto shown = json::write_head(*parsed, json::Layout::Pretty, utils::kLoggedBodyMax);
    // A key the masking cannot reach (one written as a member name) withholds the whole body.
    if (utils::holds_private_key(shown.head)) return utils::shown_value(shown.head);
    return utils::cut_text(shown.head, shown.size, utils::kLoggedBodyMax);
}

std::string reply_size_hint(const ReplyBody::FirstArray& first) {
    return fmt::format(" Source: field `{}` holds {} entries.", first.key, first.count);
}

std::string reply_size_hint(const JsonRpcResponse& reply) {
    if (reply.result && reply.result->is_object()) {
        const auto data = reply.result->find("data");
        if (data != reply.result->end() && data->is_object()) {
            const auto message = data->find("message");
            if (message != data->end() && message->is_object()) {
                for (auto it = message->begin(); it != message->end(); ++it) {
                    if (it->is_array()) return reply_size_hint(ReplyBody::FirstArray{it.key(), it->size()});
                }
            }
        }
    }
    return {};
}

std::optional<std::string> reply_refusal(std::uint64_t reply_size, std::uint64_t limit, std::string_view correlation_id,
                                         std::string_view method, std::string_view hint) {
    if (reply_size <= limit) return std::nullopt;
    return fmt::format(
        "Reply for {} (corr-ID {}) is {} bytes, over the {}-byte reply limit ( [AMQP] max_reply_bytes ): refusing "
        "to publish, the broker drops the channel on oversized messages.{} Fix: shrink the request ( narrower "
        "scope, shorter lease_time, smaller pflog window ) or raise max_reply_bytes if the broker allows more.",
        method, correlation_id, reply_size, limit, hint);
}

std::optional<std::string> check_request_size(std::uint64_t body_size, std::uint64_t limit,
                                              std::string_view correlation_id) {
    if (body_size <= limit) return std::nullopt;
    return fmt::format(
        "Request (corr-ID {}) is {} bytes, over the {}-byte request limit ( [AMQP] max_reply_bytes ): refused "
        "unread. Fix: split the request or raise max_reply_bytes if the broker allows more.",
        correlation_id, body_size, limit);
}

}  // namespace zelkor::amqp
