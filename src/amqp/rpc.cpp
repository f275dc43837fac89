/*
 * Parses UUIDs from their text forms, reads a JSON-RPC request into its record, and builds, copies
 * and shows RpcError. It also builds and writes the reply envelopes. A request read from text
 * keeps its params as a span of the shared body, which is parsed only when a reader asks for it. A
 * written reply body is not rebuilt as a value. Its text is spliced between a head and a tail cut
 * from an envelope written around a null message, so both ways give the same bytes.
 */
#include "amqp/rpc.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>
#include <vector>

#include <boost/uuid/uuid_io.hpp>

#include "json/read.hpp"
#include "json/write.hpp"
#include "utils/secret_text.hpp"
#include "utils/utf8.hpp"

namespace zelkor::amqp {

// ---- UUID text ----

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Precondition: the caller has checked the length (32 bare digits or 36 hyphenated), so exactly 32
// hex digits pair into the 16 bytes of `id` and `byte` never passes 15. Any non-hex character, or
// a misplaced hyphen, gives nullopt.
std::optional<Uuid> parse_hex_digits(std::string_view text, bool hyphenated) {
    Uuid id{};
    std::size_t byte = 0;
    int high = -1;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // In the 8-4-4-4-12 layout the hyphens sit at indexes 8, 13, 18 and 23, and they are the
        // only characters skipped.
        if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
            if (text[i] != '-') return std::nullopt;
            continue;
        }
        const int v = hex_value(text[i]);
        if (v < 0) return std::nullopt;
        // The first digit of a pair is held in `high` until its partner arrives. For example, "3F"
        // gives 3 << 4 | 15 = 0x3F.
        if (high < 0) {
            high = v;
        } else {
            id.data[byte++] = static_cast<std::uint8_t>(high << 4 | v);
            high = -1;
        }
    }
    return id;
}

}  // namespace

// The form is chosen by length alone: 32 is bare, 36 is hyphenated, 38 is the hyphenated form in
// braces, and 45 is the 9 characters of "urn:uuid:" plus 36. Any other length fails before a digit
// is read.
std::optional<Uuid> parse_uuid(std::string_view text) {
    switch (text.size()) {
        case 32: return parse_hex_digits(text, false);
        case 36: return parse_hex_digits(text, true);
        case 38:
            if (text.front() != '{' || text.back() != '}') return std::nullopt;
            // Strips the two braces and hands the inner 36 characters to the hyphenated parse.
            return parse_hex_digits(text.substr(1, 36), true);
        case 45:
            if (!text.starts_with("urn:uuid:")) return std::nullopt;
            return parse_hex_digits(text.substr(9), true);
        default: return std::nullopt;
    }
}

std::string uuid_text(const Uuid& id) { return boost::uuids::to_string(id); }

// ---- request ----

namespace {

struct UuidRule {
    template <class V>
    static bool read(const V& v, Uuid& out, json::ReadContext& cx) {
        using A = json::Access<V>;
        // A non-string and a malformed string fail differently (invalid_type versus
        // invalid_value), so the reader's error tells a wrong type from a bad UUID.
        if (!A::is_string(v)) return cx.invalid_type(A::describe(v), "a UUID string");
        const auto id = parse_uuid(A::get_string(v));
        if (!id) return cx.invalid_value(A::describe(v), "a UUID string");
        out = *id;
        return true;
    }
    static nlohmann::ordered_json write(const Uuid& id) { return uuid_text(id); }
};

// The params as they are: the value, or the span of the text (its body is attached by from_text).
struct ParamsRule {
    // A JSON null resets the params, so null and an absent member read alike. A text value keeps
    // only its span here.
    template <class V>
    static bool read(const V& v, std::optional<RequestParams>& out, json::ReadContext&) {
        if (json::Access<V>::is_null(v)) {
            out.reset();
        } else if constexpr (std::is_same_v<V, json::TextValue>) {
            // No body is known at this level. JsonRpcRequest::from_text then replaces this with
            // params that hold the shared body, so the span stays valid.
            out.emplace(nullptr, v.text());
        } else {
            out.emplace(v);
        }
        return true;
    }
    static nlohmann::ordered_json write(const std::optional<RequestParams>& v) {
        return v ? nlohmann::ordered_json(v->value()) : nlohmann::ordered_json(nullptr);
    }
};

}  // namespace

}  // namespace zelkor::amqp

namespace zelkor::json {

// Unknown members are skipped and only "params" may be absent. "jsonrpc" is read as a string but
// its value is not checked.
template <>
struct RecordTraits<amqp::JsonRpcRequest> {
    using R = amqp::JsonRpcRequest;
    static constexpr std::string_view name = "JsonRpcRequest";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Skip;
    static constexpr std::tuple fields{
        required("jsonrpc", &R::jsonrpc),
        required<amqp::UuidRule>("id", &R::id),
        required("method", &R::method),
        field<amqp::ParamsRule>("params", &R::params),
    };
};

}  // namespace zelkor::json

namespace zelkor::amqp {

tl::expected<JsonRpcRequest, std::string> JsonRpcRequest::from_json(const nlohmann::json& value) {
    return json::read<JsonRpcRequest>(value);
}

tl::expected<JsonRpcRequest, std::string> JsonRpcRequest::from_text(std::shared_ptr<const std::string> body) {
    auto request = json::read<JsonRpcRequest>(json::TextValue(*body));
    if (request && request->params) request->params = RequestParams(std::move(body), request->params->text());
    return request;
}

// A params built from text is converted again on every call; the equality operators in the header
// go through this, so each comparison pays for that conversion.
nlohmann::json RequestParams::value() const {
    if (value_) return *value_;
    return json::Access<json::TextValue>::to_json(json::TextValue(text_));
}

// ---- errors ----

std::string exception_text(const std::exception_ptr& ep) {
    // The exception is rethrown only to inspect it. Anything not derived from std::exception gets
    // a fixed text.
    try {
        std::rethrow_exception(ep);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "task ended abnormally";
    }
}

RpcError RpcError::task_join_error(const std::exception_ptr& ep) {
    return internal("Task join error: " + exception_text(ep));
}

RpcError RpcError::from_pf_error(pf::PfError err) {
    return {Kind::Pf, Payload(std::make_unique<pf::PfError>(std::move(err)))};
}
RpcError RpcError::from_route_error(routes::RouteError err) {
    return {Kind::Route, Payload(std::make_unique<routes::RouteError>(std::move(err)))};
}
RpcError RpcError::from_ha_error(ha::HaError err) {
    return {Kind::Ha, Payload(std::make_unique<ha::HaError>(std::move(err)))};
}
RpcError RpcError::from_error(Error err) { return {Kind::Other, Payload(std::move(err))}; }

// The unique_ptr alternatives are deep-copied, so two copies of an RpcError never share one error
// object. The other alternatives are returned as copies of the variant's value.
RpcError::Payload RpcError::clone(const Payload& p) {
    return std::visit(
        [](const auto& v) -> Payload {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::unique_ptr<pf::PfError>> ||
                          std::is_same_v<T, std::unique_ptr<routes::RouteError>> ||
                          std::is_same_v<T, std::unique_ptr<ha::HaError>>) {
                return std::make_unique<typename T::element_type>(*v);
            } else {
                return v;
            }
        },
        p);
}

// Needed because the unique_ptr alternatives delete the implicit copy operations. The moves stay
// defaulted.
RpcError::RpcError(const RpcError& other) : kind_(other.kind_), payload_(clone(other.payload_)) {}

RpcError& RpcError::operator=(const RpcError& other) {
    // The self-assignment guard keeps clone from reading a payload in the middle of replacing it.
    if (this != &other) {
        kind_ = other.kind_;
        payload_ = clone(other.payload_);
    }
    return *this;
}

const pf::PfError* RpcError::pf_error() const {
    const auto* p = std::get_if<std::unique_ptr<pf::PfError>>(&payload_);
    return p ? p->get() : nullptr;
}
const routes::RouteError* RpcError::route_error() const {
    const auto* p = std::get_if<std::unique_ptr<routes::RouteError>>(&payload_);
    return p ? p->get() : nullptr;
}
const ha::HaError* RpcError::ha_error() const {
    const auto* p = std::get_if<std::unique_ptr<ha::HaError>>(&payload_);
    return p ? p->get() : nullptr;
}

// The kinds that carry text dereference text() without a check; that relies on their factories
// always storing a string. The same holds for the Pf, Route, Ha and Other pointers.
std::string display_rpc_error(const RpcError& err) {
    using K = RpcError::Kind;
    switch (err.kind()) {
        case K::NotJsonRpc: return "Not a JSON-RPC";
        case K::IdMismatch: return "JSON-RPC ID and correlation_id do not match";
        case K::UnknownRpcType: return "Unknown RPC type";
        case K::NotBootstrapped: return "Bootstrap is not done yet";
        case K::MissingParams: return "Missing params";
        case K::DnsmasqNotAvailable: return "dnsmasq not available";
        case K::DhcpdNotAvailable: return "dhcpd not available";
        case K::HaNotAvailable: return "HA not available";
        case K::HaproxyNotAvailable: return "haproxy not available";
        case K::NginxNotAvailable: return "nginx not available";
        case K::InvalidMessage:
        case K::BootstrapFailed:
        case K::InvalidParams:
        case K::Internal: return *err.text();
        case K::Pf: return pf::display_pf_error(*err.pf_error());
        case K::Route: return routes::display_route_error(*err.route_error());
        case K::Ha: return ha::display_ha_error(*err.ha_error());
        case K::Other: return err.other()->message;
    }
    // Reached only for a value outside the enum.
    return {};
}

std::int64_t rpc_error_code(const RpcError& err) {
    // Indexed by the enum's position, so the table must follow the Kind order entry for entry. For
    // example, NotBootstrapped is index 4, which gives -22.
    static constexpr std::array<std::int64_t, 18> codes{-1, -2,   -3,   -70,  -22,  -22, -1, -1, -100,
                                                        -101, -102, -103, -104, -1, -1, -1, -1, -1};
    return codes[static_cast<std::size_t>(err.kind())];
}

std::string_view rpc_error_name(RpcError::Kind kind) {
    // Same indexing as the codes: the 18 names in declaration order.
    static constexpr std::array<std::string_view, 18> names{
        "InvalidMessage",      "NotJsonRpc",        "IdMismatch",     "UnknownRpcType",      "NotBootstrapped",
        "BootstrapFailed",     "MissingParams",     "InvalidParams",  "DnsmasqNotAvailable", "DhcpdNotAvailable",
        "HaNotAvailable",      "HaproxyNotAvailable", "NginxNotAvailable", "Internal",        "Pf",
        "Route",               "Ha",                "Other",
    };
    return names[static_cast<std::size_t>(kind)];
}

// ---- replies ----

namespace {

std::string read_host_name() {
    // sysconf may return -1 or a small limit; taking the max with 255 guarantees a buffer of at
    // least 256 bytes.
    long limit = sysconf(_SC_HOST_NAME_MAX);
    const std::size_t size = static_cast<std::size_t>(std::max<long>(limit, 255)) + 1;
    std::vector<char> buf(size, '\0');
    // Passing size - 1 leaves the last byte as '\0', so the find below always stops even on a
    // truncated name. A failing call gives an empty name.
    if (gethostname(buf.data(), size - 1) != 0) return {};
    const auto end = std::find(buf.begin(), buf.end(), '\0');
    // Bytes that are not valid UTF-8 are replaced rather than rejected, so the name always fits in
    // a JSON string.
    return utils::from_utf8_lossy(std::string_view(buf.data(), static_cast<std::size_t>(end - buf.begin())));
}

}  // namespace

// Every reply carries it: read again at most once a second rather than with a system call each.
std::string host_name() {
    // Shared by every caller under `mu`. `next_read` starts at the clock's epoch, so the first
    // call always reads. An empty result from a failed read is also kept for a second.
    static std::mutex mu;
    static std::string name;
    static std::chrono::steady_clock::time_point next_read{};
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mu);
    if (now >= next_read) {
        name = read_host_name();
        next_read = now + std::chrono::seconds(1);
    }
    return name;
}

// Result shape: {"code":1,"data":{"hostname":…,"message":value}}.
JsonRpcResponse build_result_reply(std::optional<Uuid> id, nlohmann::json value) {
    nlohmann::json data;
    data["hostname"] = host_name();
    data["message"] = std::move(value);
    nlohmann::json result;
    result["code"] = 1;
    result["data"] = std::move(data);
    JsonRpcResponse reply;
    reply.id = id;
    reply.result = std::move(result);
    return reply;
}

JsonRpcResponse build_error_reply(std::optional<Uuid> id, RpcError err) {
    nlohmann::json data;
    data["hostname"] = host_name();
    nlohmann::json error;
    error["code"] = rpc_error_code(err);
    // The text may quote a refused request of any size; the reply carries its first few KiB.
    error["message"] = utils::cut_text(display_rpc_error(err), utils::kErrorTextMax);
    error["data"] = std::move(data);
    JsonRpcResponse reply;
    reply.id = id;
    reply.error = std::move(error);
    return reply;
}

namespace {

// Members go out in a fixed order and absent ones are left out. The id is written as lower-case
// hyphenated text.
std::string write_response(const JsonRpcResponse& reply, json::Layout layout) {
    std::string out;
    out.reserve(128);
    json::ObjectWriter w(out, layout);
    w.member_text("jsonrpc", reply.jsonrpc);
    if (reply.id) w.member_text("id", uuid_text(*reply.id));
    if (reply.result) w.member("result", *reply.result);
    if (reply.error) w.member("error", *reply.error);
    w.finish();
    return out;
}

}  // namespace

std::string write_compact(const JsonRpcResponse& reply) { return write_response(reply, json::Layout::Compact); }
std::string write_pretty(const JsonRpcResponse& reply) { return write_response(reply, json::Layout::Pretty); }

ReplyBody ReplyBody::written(std::string text, std::optional<FirstArray> first_array, std::shared_ptr<void> hold) {
    ReplyBody body;
    body.written_ = true;
    body.size_ = text.size();
    body.text_ = std::make_shared<const utils::SharedText>(std::move(text));
    body.first_array_ = std::move(first_array);
    body.hold_ = std::move(hold);
    return body;
}

ReplyBody ReplyBody::streamed(std::string text, std::size_t whole_size, std::optional<FirstArray> first_array,
                              std::shared_ptr<void> hold) {
    // The size is the larger of the two. For a 1 MB text cut from a 5 MB whole, size() reports 5
    // MB while the text holds only the first 1 MB.
    ReplyBody body = written(std::move(text), std::move(first_array), std::move(hold));
    body.size_ = std::max(whole_size, body.text_->size());
    return body;
}

ReplyBody ReplyBody::in_pieces(std::shared_ptr<const utils::SharedText> text, std::optional<FirstArray> first_array,
                               std::shared_ptr<void> hold) {
    ReplyBody body;
    body.written_ = true;
    // A null text becomes an empty one, so text_ is never null for a written body.
    if (!text) text = std::make_shared<const utils::SharedText>(std::string());
    body.size_ = text->size();
    body.text_ = std::move(text);
    body.first_array_ = std::move(first_array);
    body.hold_ = std::move(hold);
    return body;
}

const std::string& ReplyBody::text() const {
    // A static empty string lets value bodies return a reference that stays valid.
    static const std::string kNone;
    return text_ ? text_->text() : kNone;
}

std::shared_ptr<const utils::SharedText> ReplyBody::shared_text() const {
    return text_ ? text_ : std::make_shared<const utils::SharedText>(std::string());
}

std::size_t ReplyBody::held_bytes() const {
    if (!text_) return 0;
    // A text of its own counts its bytes: the room its writer grew it by past them is never
    // written, and a large block's untouched pages take no memory.
    return text_->in_pieces() ? text_->held_bytes() : text_->size();
}

// An empty `hold` changes nothing. A second one is paired with the first, and each later call
// nests the earlier pair inside a new one, so every hold lives with the body.
void ReplyBody::keep(std::shared_ptr<void> hold) {
    if (!hold) return;
    if (!hold_) {
        hold_ = std::move(hold);
        return;
    }
    hold_ = std::make_shared<std::pair<std::shared_ptr<void>, std::shared_ptr<void>>>(std::move(hold_), std::move(hold));
}

std::string ReplyBody::dump() const { return written_ ? text() : json::write_compact(value_); }

bool operator==(const ReplyBody& body, const nlohmann::json& value) {
    // A written body is compared by text. This holds only while the writer produces exactly
    // write_compact's bytes.
    return body.written_ ? body.text() == json::write_compact(value) : body.value_ == value;
}

ResultEnvelope result_reply_envelope(std::optional<Uuid> id) {
    // The envelope around a null message, as the value road writes it; the text takes the null's place.
    const std::string envelope = write_compact(build_result_reply(id, nullptr));
    constexpr std::string_view kPlaceholder = "null";
    // The last "null" is the placeholder. Inner objects come in byte order of names, so "message"
    // comes after "hostname" and "data" after "code", and the message is the last value written.
    // The id's hex digits and hyphens cannot spell "null". So the tail is only the closing braces.
    const std::size_t at = envelope.rfind(kPlaceholder);
    return ResultEnvelope{.head = envelope.substr(0, at), .tail = envelope.substr(at + kPlaceholder.size())};
}

std::string write_result_reply(std::optional<Uuid> id, ReplyBody body) {
    // A value body takes the ordinary way. Only written bodies are spliced.
    if (!body.is_written()) return write_compact(build_result_reply(id, std::move(body.value())));
    const ResultEnvelope envelope = result_reply_envelope(id);
    std::string out;
    const auto text = body.shared_text();
    // The exact size is reserved so that joining the pieces between head and tail never
    // reallocates.
    out.reserve(envelope.head.size() + text->size() + envelope.tail.size());
    out.append(envelope.head);
    for (const auto piece : text->pieces()) out.append(piece);
    out.append(envelope.tail);
    return out;
}

}  // namespace zelkor::amqp
