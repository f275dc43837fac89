#pragma once
// JSON-RPC vocabulary between the daemon and its controller: the request record, the reply
// envelope with its two builders and writers, and RpcError, the one error of the control channel.

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include <boost/uuid/uuid.hpp>
#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "ha/error.hpp"
#include "json/value.hpp"
#include "pf/error.hpp"
#include "routes/error.hpp"
#include "utils/error.hpp"
#include "utils/shared_text.hpp"

namespace zelkor::amqp {

using Uuid = boost::uuids::uuid;

// A UUID in one of its standard text forms: 32 hex digits, hyphenated 8-4-4-4-12, the same in
// braces, or "urn:uuid:" and the hyphenated form; hex digits of either case.
std::optional<Uuid> parse_uuid(std::string_view text);
// Lower-case hyphenated form.
std::string uuid_text(const Uuid& id);

// The params of a request: a value (built in code), or the span of the request body they were
// written in, kept alive with the body and read in place (json::TextValue): a large request is
// never held as a parsed value, which takes many times its text.
class RequestParams {
public:
    RequestParams(nlohmann::json value) : value_(std::move(value)) {}  // NOLINT: a value is params
    // `text` lies in `*body`, which json::check found well formed.
    RequestParams(std::shared_ptr<const std::string> body, std::string_view text)
        : body_(std::move(body)), text_(text) {}
    // Params read from their own text (well formed, as above).
    static RequestParams from_text(std::string text) {
        auto body = std::make_shared<const std::string>(std::move(text));
        const std::string_view whole = *body;
        return RequestParams(std::move(body), whole);
    }

    // `read(value)` with the value, or `read(text_value)` with the text: the readers give the same.
    template <class Read>
    auto read(Read&& read) const {
        return value_ ? read(*value_) : read(json::TextValue(text_));
    }
    // The value (parsed from the text when there is one).
    nlohmann::json value() const;
    // The text; empty for a value.
    std::string_view text() const { return text_; }

    friend bool operator==(const RequestParams& a, const RequestParams& b) { return a.value() == b.value(); }
    friend bool operator==(const RequestParams& a, const nlohmann::json& b) { return a.value() == b; }

private:
    std::optional<nlohmann::json> value_;
    std::shared_ptr<const std::string> body_;
    std::string_view text_;
};

struct JsonRpcRequest {
    std::string jsonrpc;
    Uuid id{};
    std::string method;
    std::optional<RequestParams> params;  // JSON null and an absent member both give none

    friend bool operator==(const JsonRpcRequest&, const JsonRpcRequest&) = default;

    // Other members are ignored; the value of `jsonrpc` is not checked here.
    static tl::expected<JsonRpcRequest, std::string> from_json(const nlohmann::json& value);
    // The same from the text of `*body` (json::check passed on it), its params kept as their
    // span of the body.
    static tl::expected<JsonRpcRequest, std::string> from_text(std::shared_ptr<const std::string> body);
};

// The reply envelope; absent members are left out when written.
struct JsonRpcResponse {
    std::string jsonrpc = "2.0";
    std::optional<Uuid> id;
    std::optional<nlohmann::json> result;
    std::optional<nlohmann::json> error;
};

// Members in order jsonrpc, id, result, error; inner objects in byte order of their names.
std::string write_compact(const JsonRpcResponse& reply);  // the message body
std::string write_pretty(const JsonRpcResponse& reply);   // debug log only

// What a handler answers with: a JSON value, or, for a reply too large to build as a value
// first, that value's compact text written straight from the handler's records
// (json::StreamWriter). The reply carries the text as it is, so the two give the same bytes. A
// written text is never changed once written: copies of the body share it (the queries answered
// from one build publish one text), and what it holds goes with the last of them.
class ReplyBody {
public:
    // The first member of the written object whose value is an array, and its element count: what
    // the refusal of an oversized reply names.
    struct FirstArray {
        std::string key;
        std::size_t count = 0;
        // `count` is what the array holds at least (its elements stopped being counted).
        bool at_least = false;
    };

    template <class T>
        requires(!std::is_same_v<std::remove_cvref_t<T>, ReplyBody> && std::is_constructible_v<nlohmann::json, T &&>)
    ReplyBody(T&& value) : value_(std::forward<T>(value)) {}  // NOLINT: a value is a body

    // `hold` lives as long as the text: what was reserved for building it.
    static ReplyBody written(std::string text, std::optional<FirstArray> first_array, std::shared_ptr<void> hold = {});
    // A text of `whole_size` bytes of which `text` holds all, or the beginning when the writer cut
    // it (json::StreamWriter::cut: it passed max_reply_bytes, so the reply will be refused).
    static ReplyBody streamed(std::string text, std::size_t whole_size, std::optional<FirstArray> first_array,
                              std::shared_ptr<void> hold = {});
    // A text in pieces standing in what `text` keeps alive (a reply whose members were kept as they
    // were read, named in another order): published piece by piece, never joined on its way out.
    static ReplyBody in_pieces(std::shared_ptr<const utils::SharedText> text, std::optional<FirstArray> first_array,
                               std::shared_ptr<void> hold = {});

    bool is_written() const { return written_; }
    // The value; for a written body, null.
    const nlohmann::json& value() const { return value_; }
    nlohmann::json& value() { return value_; }
    // The written text; empty for a value. For a cut text, its beginning. A text in pieces is
    // joined into a copy kept with it on the first call: for tests and logs only; the reply's way
    // out reads shared_text().
    const std::string& text() const;
    // The same, kept alive by whoever holds it (the publication of the reply); an empty one for a
    // value.
    std::shared_ptr<const utils::SharedText> shared_text() const;
    // What the written text keeps in memory: its bytes, or for a text in pieces what they stand
    // in and their list; 0 for a value.
    std::size_t held_bytes() const;
    // The size of the whole written text, of which text() holds all or, when cut, the beginning.
    std::size_t size() const { return size_; }
    // Whether size() is only what the whole text is at least: the handler stopped measuring a
    // reply known to be refused.
    bool size_at_least() const { return size_at_least_; }
    void mark_size_at_least() { size_at_least_ = true; }
    // Holds `hold` as long as the body lives, beside what it held already.
    void keep(std::shared_ptr<void> hold);
    // What the body holds (what was reserved for building it): kept by whoever takes the text on.
    const std::shared_ptr<void>& held() const { return hold_; }
    const std::optional<FirstArray>& first_array() const { return first_array_; }
    // Compact text either way.
    std::string dump() const;

    // Whether the body says what `value` says: the same value, or its compact text.
    friend bool operator==(const ReplyBody& body, const nlohmann::json& value);

    // A null value.
    ReplyBody() = default;

private:
    nlohmann::json value_;
    bool written_ = false;
    std::shared_ptr<const utils::SharedText> text_;
    std::size_t size_ = 0;
    bool size_at_least_ = false;
    std::optional<FirstArray> first_array_;
    std::shared_ptr<void> hold_;
};

// The compact reply with `body` as its result's message: what write_compact(build_result_reply(id,
// value)) gives for the value the body was written from. A cut text gives the reply's beginning,
// short of body.size() - body.shared_text()->size() bytes.
std::string write_result_reply(std::optional<Uuid> id, ReplyBody body);
// What write_result_reply writes before the text and after it, so that a text is published where
// it stands, between the two, without a copy.
struct ResultEnvelope {
    std::string head;
    std::string tail;
};
ResultEnvelope result_reply_envelope(std::optional<Uuid> id);

// What an exception that ended a task says, for an error text.
std::string exception_text(const std::exception_ptr& ep);

class RpcError {
public:
    enum class Kind : std::uint8_t {
        InvalidMessage,
        NotJsonRpc,
        IdMismatch,
        UnknownRpcType,
        NotBootstrapped,
        BootstrapFailed,
        MissingParams,
        InvalidParams,
        DnsmasqNotAvailable,
        DhcpdNotAvailable,
        HaNotAvailable,
        HaproxyNotAvailable,
        NginxNotAvailable,
        Internal,
        Pf,
        Route,
        Ha,
        Other,
    };

    static RpcError invalid_message(std::string text) { return {Kind::InvalidMessage, std::move(text)}; }
    static RpcError not_json_rpc() { return RpcError(Kind::NotJsonRpc); }
    static RpcError id_mismatch() { return RpcError(Kind::IdMismatch); }
    static RpcError unknown_rpc_type() { return RpcError(Kind::UnknownRpcType); }
    static RpcError not_bootstrapped() { return RpcError(Kind::NotBootstrapped); }
    static RpcError bootstrap_failed(std::string text) { return {Kind::BootstrapFailed, std::move(text)}; }
    static RpcError missing_params() { return RpcError(Kind::MissingParams); }
    static RpcError invalid_params(std::string text) { return {Kind::InvalidParams, std::move(text)}; }
    static RpcError dnsmasq_not_available() { return RpcError(Kind::DnsmasqNotAvailable); }
    static RpcError dhcpd_not_available() { return RpcError(Kind::DhcpdNotAvailable); }
    static RpcError ha_not_available() { return RpcError(Kind::HaNotAvailable); }
    static RpcError haproxy_not_available() { return RpcError(Kind::HaproxyNotAvailable); }
    static RpcError nginx_not_available() { return RpcError(Kind::NginxNotAvailable); }
    static RpcError internal(std::string text) { return {Kind::Internal, std::move(text)}; }
    // "Task join error: {}" for a blocking job that ended with `ep` instead of its outcome.
    static RpcError task_join_error(const std::exception_ptr& ep);
    static RpcError from_pf_error(pf::PfError err);
    static RpcError from_route_error(routes::RouteError err);
    static RpcError from_ha_error(ha::HaError err);
    // A general error becomes Other; only its outermost message is shown.
    static RpcError from_error(Error err);

    RpcError(const RpcError& other);
    RpcError(RpcError&&) noexcept = default;
    RpcError& operator=(const RpcError& other);
    RpcError& operator=(RpcError&&) noexcept = default;
    ~RpcError() = default;

    Kind kind() const { return kind_; }
    // The carried text of InvalidMessage, BootstrapFailed, InvalidParams and Internal.
    const std::string* text() const { return std::get_if<std::string>(&payload_); }
    const pf::PfError* pf_error() const;
    const routes::RouteError* route_error() const;
    const ha::HaError* ha_error() const;
    const Error* other() const { return std::get_if<Error>(&payload_); }

private:
    using Payload = std::variant<std::monostate, std::string, std::unique_ptr<pf::PfError>,
                                 std::unique_ptr<routes::RouteError>, std::unique_ptr<ha::HaError>, Error>;

    explicit RpcError(Kind kind) : kind_(kind) {}
    RpcError(Kind kind, std::string text) : kind_(kind), payload_(std::move(text)) {}
    RpcError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}
    static Payload clone(const Payload& p);

    Kind kind_;
    Payload payload_;
};

// The text of the reply's error.message and of every log line that shows the error.
std::string display_rpc_error(const RpcError& err);
// The JSON-RPC code: -1, -2, -3, -70, -22, -22, -1, -1, -100, -101, -102, -103, -104, then -1.
std::int64_t rpc_error_code(const RpcError& err);
// Variant name, for tests and debug logs.
std::string_view rpc_error_name(RpcError::Kind kind);

// The machine's host name, read again at most once a second; empty when it cannot be had.
std::string host_name();

JsonRpcResponse build_result_reply(std::optional<Uuid> id, nlohmann::json value);
// error.message is display_rpc_error's text cut to utils::kErrorTextMax bytes.
JsonRpcResponse build_error_reply(std::optional<Uuid> id, RpcError err);

}  // namespace zelkor::amqp
