/*
 * Binds the load-balancer model to the json layer through traits specializations: IpAddress gets
 * hand-written read and write functions, each enum gets its list of accepted spellings, and each
 * record gets a table mapping JSON keys to members. Each table marks a key as required or as an
 * optional field. Every record except the root rejects keys it does not list. The tables only
 * decide shape and presence. Rules between fields, such as which Action keys a given type needs,
 * are enforced in validate.cpp.
 */
#pragma once
// Field tables of the load-balancer records: one declaration for the request road, the LKG
// road and the writer.

#include "json/pull.hpp"
#include "json/read.hpp"
#include "lb/model/records.hpp"

namespace zelkor::lb {

// Fixed error text for a string that IpAddress::parse rejects; the offending string itself is not
// part of the message.
inline constexpr std::string_view kInvalidIpAddress = "invalid IP address syntax";

// Works over any value type V that json::Access can inspect. A non-string fails with a type
// message naming what was found, an unparsable string fails with kInvalidIpAddress, and out is
// assigned only after a successful parse.
template <class V>
bool read_value(const V& v, IpAddress& out, json::ReadContext& cx) {
    using A = json::Access<V>;
    if (!A::is_string(v)) return cx.invalid_type(A::describe(v), "IP address");
    auto parsed = IpAddress::parse(A::get_string(v));
    if (!parsed) return cx.fail(std::string(kInvalidIpAddress));
    out = *parsed;
    return true;
}

// Writes the address in its text form, so reading it back goes through the same IpAddress::parse
// as any input string.
inline nlohmann::ordered_json write_value(const IpAddress& v) { return v.to_string(); }

// Counterpart of read_value for the PullReader; it is declared here and defined out of line.
bool pull_value(json::PullReader& r, IpAddress& out);

}  // namespace zelkor::lb

namespace zelkor::json {

// Expands to an EnumTraits specialization for lb::E whose names array holds the JSON spellings
// given as the remaining arguments.
#define ZELKOR_LB_ENUM(E, ...)                                                   \
    template <>                                                                  \
    struct EnumTraits<lb::E> {                                                   \
        static constexpr auto names = std::to_array<std::string_view>({__VA_ARGS__}); \
    };

// These strings are the wire form of each enum, so editing one changes what input is accepted.
// ProfileType is spelled in lower case, unlike the rest.
ZELKOR_LB_ENUM(AdminState, "ENABLED", "DISABLED", "GRACEFUL_DISABLED")
ZELKOR_LB_ENUM(MonitorType, "TCP", "HTTP", "HTTPS", "ICMP", "UDP")
ZELKOR_LB_ENUM(ProfileType, "fast_tcp", "http", "fast_udp")
ZELKOR_LB_ENUM(XForwardedFor, "INSERT", "REPLACE")
ZELKOR_LB_ENUM(SnatType, "AUTOMAP", "IP_POOL", "DISABLED")
ZELKOR_LB_ENUM(MatchStrategy, "ALL", "ANY")
ZELKOR_LB_ENUM(RulePhase, "ACCESS", "REQUEST_REWRITE", "FORWARDING", "RESPONSE_REWRITE", "TRANSPORT")
ZELKOR_LB_ENUM(MatchType, "HEADER", "PATH", "METHOD", "COOKIE", "SNI")
ZELKOR_LB_ENUM(MatchOp, "EQUALS", "STARTS_WITH", "ENDS_WITH", "CONTAINS", "REGEX")
ZELKOR_LB_ENUM(ActionType, "SELECT_POOL", "REDIRECT", "REJECT", "DROP", "HEADER_REWRITE", "HEADER_DELETE",
               "RESPONSE_HEADER_REWRITE", "RESPONSE_HEADER_DELETE")
ZELKOR_LB_ENUM(PoolAlgorithm, "ROUND_ROBIN", "WEIGHTED_ROUND_ROBIN", "LEAST_CONNECTION", "WEIGHTED_LEAST_CONNECTION",
               "IP_HASH")
ZELKOR_LB_ENUM(SslMode, "TERMINATION", "END_TO_END")
ZELKOR_LB_ENUM(TlsVersion, "TLS1_2", "TLS1_3")
ZELKOR_LB_ENUM(VerifyMode, "NONE", "REQUIRED")
ZELKOR_LB_ENUM(SniMode, "NONE", "CLIENT_HOST", "FIXED")
ZELKOR_LB_ENUM(PersistenceType, "SOURCE_IP", "COOKIE")
ZELKOR_LB_ENUM(CookieMode, "INSERT")

#undef ZELKOR_LB_ENUM

template <>
struct RecordTraits<lb::Certificate> {
    using R = lb::Certificate;
    // The name is the record's label for the json layer.
    static constexpr std::string_view name = "Certificate";
    // Reject makes a misspelled key an error instead of a silently ignored value.
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    // private_key is optional. validate.cpp uses its presence to decide whether a certificate may
    // be served (key required) or used as a CA (key forbidden).
    static constexpr std::tuple fields{
        required("id", &R::id),
        required("pem_encoded", &R::pem_encoded),
        field("private_key", &R::private_key),
    };
};

template <>
struct RecordTraits<lb::Profile> {
    using R = lb::Profile;
    static constexpr std::string_view name = "Profile";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    // No Profile key is required. validate.cpp still rejects an idle_timeout of 0 and the
    // http-only keys on other profile types.
    static constexpr std::tuple fields{
        field("type", &R::type),
        field("idle_timeout", &R::idle_timeout),
        field("x_forwarded_for", &R::x_forwarded_for),
        field("http_redirect_to_https", &R::http_redirect_to_https),
    };
};

template <>
struct RecordTraits<lb::Persistence> {
    using R = lb::Persistence;
    static constexpr std::string_view name = "Persistence";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    // Only type is required. Whether cookie_name and cookie_mode may appear depends on that type
    // and is checked in validate.cpp.
    static constexpr std::tuple fields{
        required("type", &R::type),
        field("timeout", &R::timeout),
        field("cookie_name", &R::cookie_name),
        field("cookie_mode", &R::cookie_mode),
    };
};

template <>
struct RecordTraits<lb::ServerSsl> {
    using R = lb::ServerSsl;
    static constexpr std::string_view name = "ServerSsl";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    // All keys are optional here. The pairings (sni FIXED needs sni_name, verify REQUIRED needs
    // ca_certificate) are checked in validate.cpp.
    static constexpr std::tuple fields{
        field("verify", &R::verify),
        field("ca_certificate", &R::ca_certificate),
        field("sni", &R::sni),
        field("sni_name", &R::sni_name),
    };
};

template <>
struct RecordTraits<lb::SslConfig> {
    using R = lb::SslConfig;
    static constexpr std::string_view name = "SslConfig";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    // mode and default_certificate must be present; server_ssl is further limited to mode
    // END_TO_END by the validator.
    static constexpr std::tuple fields{
        required("mode", &R::mode),
        required("default_certificate", &R::default_certificate),
        field("sni_certificates", &R::sni_certificates),
        field("min_version", &R::min_version),
        field("server_ssl", &R::server_ssl),
    };
};

template <>
struct RecordTraits<lb::Match> {
    using R = lb::Match;
    static constexpr std::string_view name = "Match";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    // name is optional at this level, but validate.cpp requires it for HEADER and COOKIE matches
    // and refuses it for the other types.
    static constexpr std::tuple fields{
        required("type", &R::type),
        field("name", &R::name),
        field("op", &R::op),
        required("value", &R::value),
        field("case_sensitive", &R::case_sensitive),
        field("inverse", &R::inverse),
    };
};

template <>
struct RecordTraits<lb::Action> {
    using R = lb::Action;
    static constexpr std::string_view name = "Action";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    // Only type is required. Which of pool, status, location, name and value must or must not
    // appear depends on the type, through action_fields in validate.cpp.
    static constexpr std::tuple fields{
        required("type", &R::type),
        field("pool", &R::pool),
        field("status", &R::status),
        field("location", &R::location),
        field("name", &R::name),
        field("value", &R::value),
    };
};

template <>
struct RecordTraits<lb::L7Rule> {
    using R = lb::L7Rule;
    static constexpr std::string_view name = "L7Rule";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    // The action key must be present, but an empty array still passes here; the validator reports
    // that case. match may be left out entirely.
    static constexpr std::tuple fields{
        required("phase", &R::phase),
        field("match_strategy", &R::match_strategy),
        field("match", &R::match),
        required("action", &R::action),
    };
};

template <>
struct RecordTraits<lb::VirtualServer> {
    using R = lb::VirtualServer;
    static constexpr std::string_view name = "VirtualServer";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    // ports is required yet may arrive as an empty array, which validate.cpp reports. Each entry
    // is kept as text and parsed there.
    static constexpr std::tuple fields{
        required("id", &R::id),
        required("ip_address", &R::ip_address),
        required("ports", &R::ports),
        field("profile", &R::profile),
        required("pool", &R::pool),
        field("enabled", &R::enabled),
        field("max_concurrent_connections", &R::max_concurrent_connections),
        field("ssl", &R::ssl),
        field("persistence", &R::persistence),
        field("rules", &R::rules),
    };
};

template <>
struct RecordTraits<lb::Member> {
    using R = lb::Member;
    static constexpr std::string_view name = "Member";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    // ip and port are required; weight, backup and admin_state may be left out.
    static constexpr std::tuple fields{
        required("ip", &R::ip),
        required("port", &R::port),
        field("weight", &R::weight),
        field("backup", &R::backup),
        field("admin_state", &R::admin_state),
    };
};

template <>
struct RecordTraits<lb::Monitor> {
    using R = lb::Monitor;
    static constexpr std::string_view name = "Monitor";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    // Only type is required. The HTTP-only keys (method, url, expect_status) and the UDP-only keys
    // (send, receive) are gated by type in validate.cpp.
    static constexpr std::tuple fields{
        required("type", &R::type),
        field("interval", &R::interval),
        field("timeout", &R::timeout),
        field("rise", &R::rise),
        field("fall", &R::fall),
        field("method", &R::method),
        field("url", &R::url),
        field("expect_status", &R::expect_status),
        field("port", &R::port),
        field("send", &R::send),
        field("receive", &R::receive),
        field("max_fails", &R::max_fails),
    };
};

template <>
struct RecordTraits<lb::Snat> {
    using R = lb::Snat;
    static constexpr std::string_view name = "Snat";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    // Neither key is required, so an empty object is accepted at this level.
    static constexpr std::tuple fields{
        field("type", &R::type),
        field("ip_addresses", &R::ip_addresses),
    };
};

template <>
struct RecordTraits<lb::Pool> {
    using R = lb::Pool;
    static constexpr std::string_view name = "Pool";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    // id and algorithm are required; members may be absent.
    static constexpr std::tuple fields{
        required("id", &R::id),
        required("algorithm", &R::algorithm),
        field("min_active_members", &R::min_active_members),
        field("snat", &R::snat),
        field("members", &R::members),
        field("monitor", &R::monitor),
    };
};

// The root ignores keys it does not know (on the LKG road their values are still checked).
template <>
struct RecordTraits<lb::LbData> {
    using R = lb::LbData;
    static constexpr std::string_view name = "LbData";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Skip;
    // All four top-level keys are optional.
    static constexpr std::tuple fields{
        field("enabled", &R::enabled),
        field("certificates", &R::certificates),
        field("virtual_servers", &R::virtual_servers),
        field("pools", &R::pools),
    };
};

}  // namespace zelkor::json
