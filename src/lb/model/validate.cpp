/*
 * Checks a parsed LbData against rules the JSON field tables cannot express and returns the
 * problems joined by utils::ProblemList. The Validator's run() fixes the order. It first gathers
 * every pool id, the per-pool profile use and the count of enabled fast_udp references. It then
 * checks certificates, which fills cert_keys_ for the SSL references, and then each virtual
 * server. Next come cross-checks on virtual servers that reach the same pool, and last the pools,
 * which read the earlier gathered state. Every message starts with a path such as
 * "virtual_servers[2].rules[0].match[1]". pem_has_block is the PEM test used for certificates.
 */
#include "lb/model/validate.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <tuple>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "lb/haproxy_config.hpp"
#include "lb/udp.hpp"
#include "utils/problems.hpp"
#include "utils/secret_text.hpp"
#include "utils/text.hpp"

namespace zelkor::lb {

namespace {

// Limits are byte counts of the std::string, not characters.
constexpr std::size_t kMaxIdBytes = 64;
constexpr std::size_t kMaxServerNameBytes = 253;
constexpr std::size_t kMaxRuleTextBytes = 256;
constexpr std::uint32_t kMaxPersistenceTimeout = 2073600;  // 24 days
constexpr std::uint32_t kMaxWeight = 256;
// Limit on a pool id's length when the pool serves fast_udp; checked in check_udp_pool.
constexpr std::size_t kMaxUdpPoolIdBytes = 24;
constexpr std::size_t kMaxSendBytes = 9216;
constexpr std::size_t kMaxReceiveBytes = 2048;

// Pure ASCII test that does not depend on the locale, unlike std::isalnum.
bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// An empty string always fails, so every validator built on this also rejects empty input. For
// example, a 65-byte id fails on length even if every byte is allowed.
bool all_of_within(std::string_view s, std::size_t max, auto allowed) {
    return !s.empty() && s.size() <= max && std::all_of(s.begin(), s.end(), allowed);
}

// Ids of certificates, virtual servers and pools; also cookie names.
bool valid_id(std::string_view s) {
    // For example, "web-01.a_b" passes, while "web 01" fails on the blank.
    return all_of_within(s, kMaxIdBytes, [](char c) { return is_alnum(c) || c == '.' || c == '_' || c == '-'; });
}
bool valid_header_name(std::string_view s) {
    // Same limit as ids, but the dot is not allowed.
    return all_of_within(s, kMaxIdBytes, [](char c) { return is_alnum(c) || c == '_' || c == '-'; });
}
bool valid_server_name(std::string_view s) {
    // Letters, digits, dots and hyphens only, so "api.example-1" passes and "api_x" fails on the
    // underscore.
    return all_of_within(s, kMaxServerNameBytes, [](char c) { return is_alnum(c) || c == '.' || c == '-'; });
}
// Condition values and redirect locations: printable ASCII, no blank, no single quote.
bool valid_token_text(std::string_view s) {
    // 33..126 is '!' through '~', so the blank (32) and DEL (127) are excluded.
    return all_of_within(s, kMaxRuleTextBytes, [](char c) { return c >= 33 && c <= 126 && c != '\''; });
}
// Header values: as above, blanks allowed.
bool valid_header_value(std::string_view s) {
    // Lowering the floor to 32 admits the blank, so "no cache" passes here but not in
    // valid_token_text.
    return all_of_within(s, kMaxRuleTextBytes, [](char c) { return c >= 32 && c <= 126 && c != '\''; });
}

// The set matches the Unicode White_Space property, so blanks beyond ASCII, such as no-break space
// 0xA0, are caught too.
bool is_white_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f ||
           cp == 0x3000;
}

// Code points of well-formed UTF-8 (the readers let nothing else in).
template <class Fn>
bool any_code_point(std::string_view s, Fn&& fn) {
    // The sequence length comes from the lead byte alone, and len is clipped to the bytes left so
    // a short tail cannot read past the end. For example, "é" is C3 A9: len 2, cp starts as 0x03,
    // then (0x03<<6)|0x29 = 0xE9. The scan stops at the first code point for which fn returns
    // true.
    for (std::size_t i = 0; i < s.size();) {
        const auto b0 = static_cast<unsigned char>(s[i]);
        std::size_t len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
        len = std::min(len, s.size() - i);
        char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
        for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        if (fn(cp)) return true;
        i += len;
    }
    return false;
}

// The check path of a health-check line: blanks and controls split or end it there, and the
// quoting and comment characters re-tokenize or truncate it.
bool valid_monitor_url(std::string_view url) {
    // The path must start with '/'; an empty string fails here.
    if (url.empty() || url.front() != '/') return false;
    return !any_code_point(url, [](char32_t cp) {
        return cp <= 31 || (cp >= 127 && cp <= 159) || is_white_space(cp) || cp == '"' || cp == '\'' || cp == '\\' ||
               cp == '#';
    });
}

// Linear search; the lists passed in are a few entries long.
template <class Enum, std::size_t N>
bool one_of(Enum v, const std::array<Enum, N>& allowed) {
    return std::find(allowed.begin(), allowed.end(), v) != allowed.end();
}

// RESPONSE_REWRITE can only look at headers and TRANSPORT only at SNI. Every other phase takes
// anything except SNI.
bool match_allowed(RulePhase phase, MatchType type) {
    switch (phase) {
        case RulePhase::ResponseRewrite: return type == MatchType::Header;
        case RulePhase::Transport: return type == MatchType::Sni;
        default: return type != MatchType::Sni;
    }
}

// The return after the switch covers a phase value outside the listed enumerators, which then
// allows nothing.
bool action_allowed(RulePhase phase, ActionType type) {
    switch (phase) {
        case RulePhase::Access: return type == ActionType::Reject || type == ActionType::Drop;
        case RulePhase::RequestRewrite: return type == ActionType::HeaderRewrite || type == ActionType::HeaderDelete;
        case RulePhase::Forwarding: return type == ActionType::SelectPool || type == ActionType::Redirect;
        case RulePhase::ResponseRewrite:
            return type == ActionType::ResponseHeaderRewrite || type == ActionType::ResponseHeaderDelete;
        case RulePhase::Transport: return type == ActionType::SelectPool;
    }
    return false;
}

// Which of pool, status, location, name, value an action type needs (true) or refuses (false).
std::array<bool, 5> action_fields(ActionType type) {
    // The index order (pool, status, location, name, value) must match the fields array in
    // check_action. For example, REDIRECT gives {false, true, true, false, false}: status and
    // location are required, and the other three are refused.
    switch (type) {
        case ActionType::SelectPool: return {true, false, false, false, false};
        case ActionType::Redirect: return {false, true, true, false, false};
        case ActionType::Reject: return {false, true, false, false, false};
        case ActionType::Drop: return {false, false, false, false, false};
        case ActionType::HeaderRewrite:
        case ActionType::ResponseHeaderRewrite: return {false, false, false, true, true};
        case ActionType::HeaderDelete:
        case ActionType::ResponseHeaderDelete: return {false, false, false, true, false};
    }
    // For a value outside the listed enumerators, every field counts as refused, so each one
    // present is reported.
    return {};
}

// The only status codes a REJECT action may carry.
constexpr std::array<std::uint32_t, 18> kDenyStatuses = {200, 400, 401, 403, 404, 405, 407, 408, 410,
                                                         413, 425, 429, 431, 500, 501, 502, 503, 504};
// Compared by exact string equality, so "get" is not accepted.
constexpr std::array<std::string_view, 9> kConditionMethods = {"GET",   "PUT",    "HEAD",    "POST",   "PATCH",
                                                               "TRACE", "DELETE", "OPTIONS", "CONNECT"};
// Methods a HTTP/HTTPS monitor may use; checked only when method is set.
constexpr std::array<std::string_view, 4> kMonitorMethods = {"GET", "HEAD", "POST", "OPTIONS"};

// Text used only inside tls_signature strings.
std::string_view verify_display(VerifyMode v) { return v == VerifyMode::Required ? "Required" : "None"; }
std::string_view sni_display(SniMode v) {
    switch (v) {
        case SniMode::ClientHost: return "ClientHost";
        case SniMode::Fixed: return "Fixed";
        case SniMode::None: break;
    }
    return "None";
}

// Builds one string per virtual server so that equal strings mean equal server-side TLS settings.
// No ssl and mode TERMINATION both give "plain". A missing server_ssl is treated as a default
// ServerSsl. For example, verify REQUIRED, ca "ca1", sni NONE and no name give
// "END_TO_END/Required/ca1/None/-".
std::string tls_signature(const VirtualServer& vs) {
    if (!vs.ssl || vs.ssl->mode == SslMode::Termination) return "plain";
    const ServerSsl server = vs.ssl->server_ssl.value_or(ServerSsl{});
    return fmt::format("END_TO_END/{}/{}/{}/{}", verify_display(server.verify), server.ca_certificate.value_or("-"),
                       sni_display(server.sni), server.sni_name.value_or("-"));
}

// A SOURCE_IP persistence without timeout is shown as 300, so it agrees with an explicit 300. A
// COOKIE persistence without timeout is shown as "-" and agrees only with another missing timeout.
// For example, SOURCE_IP with no timeout and no cookie name gives "SOURCE_IP/300/-".
std::string persistence_signature(const VirtualServer& vs) {
    if (!vs.persistence) return "none";
    const Persistence& p = *vs.persistence;
    const std::string name = p.cookie_name.value_or("-");
    if (p.type == PersistenceType::Cookie) {
        return fmt::format("COOKIE/{}/{}", p.timeout ? fmt::format("{}", *p.timeout) : "-", name);
    }
    return fmt::format("SOURCE_IP/{}/{}", p.timeout.value_or(300), name);
}

// Holds a reference to the data, so it must not outlive it; validate_lb_data builds one per call.
class Validator {
public:
    explicit Validator(const LbData& data) : data_(data) {}

    std::optional<std::string> run() {
        // Filled before any virtual server is checked, so pool references resolve whatever the
        // order of pools in the input.
        for (const auto& pool : data_.pools) pool_ids_.insert(pool.id);
        profile_use_ = map_pool_profiles(data_);
        // Must run before the virtual server checks, because check_cert_ref and check_ssl look ids
        // up in cert_keys_.
        for (std::size_t i = 0; i < data_.certificates.size(); ++i) check_certificate(i, data_.certificates[i]);
        for (const auto& vs : data_.virtual_servers) {
            // Counts only the default pool of enabled fast_udp virtual servers, including pool ids
            // that do not exist. check_udp_pool reads the count.
            if (vs.enabled && vs.profile.type == ProfileType::FastUdp) ++udp_refs_[vs.pool];
        }
        for (std::size_t i = 0; i < data_.virtual_servers.size(); ++i) {
            check_virtual_server(i, data_.virtual_servers[i]);
        }
        // TLS agreement is compared among http virtual servers only, while persistence is compared
        // among all non-fast_udp ones. Both checks look only at enabled virtual servers.
        check_agreement("pools: enabled http virtual servers reaching pool '{}' disagree on server-side TLS ({})",
                        [](const VirtualServer& vs) { return vs.profile.type == ProfileType::Http; }, tls_signature);
        check_agreement("pools: enabled virtual servers reaching pool '{}' disagree on persistence ({})",
                        [](const VirtualServer& vs) { return vs.profile.type != ProfileType::FastUdp; },
                        persistence_signature);
        // Pools come last because check_pool reads profile_use_, udp_refs_ and table_names_ from
        // the earlier passes.
        for (std::size_t i = 0; i < data_.pools.size(); ++i) check_pool(i, data_.pools[i]);
        return messages_.joined();
    }

private:
    // Every text quoted in a message is cut short, and a private key (a certificate array in
    // the wrong order) is never echoed.
    static std::string shown(std::string_view text) { return utils::shown_value(text); }
    static std::string shown(const std::string& text) { return utils::shown_value(text); }
    static std::string shown(const char* text) { return utils::shown_value(text); }
    // Non-string arguments such as numbers and enums are passed through by reference, unchanged.
    template <class T>
    static const T& shown(const T& value) {
        return value;
    }

    // Each argument goes through shown before formatting. The values tuple keeps the shortened
    // copies alive while vformat reads them.
    template <class... A>
    void add(fmt::format_string<A...> f, A&&... args) {
        messages_.add([&] {
            auto values = std::make_tuple(shown(args)...);
            return std::apply(
                [&](auto&... v) { return fmt::vformat(fmt::string_view(f), fmt::make_format_args(v...)); }, values);
        });
    }

    // ---- certificates ----

    void check_certificate(std::size_t i, const Certificate& c) {
        // The duplicate test runs only for a valid id, so an invalid id is reported once rather
        // than twice.
        const std::string p = fmt::format("certificates[{}]", i);
        if (!valid_id(c.id)) add("{}.id: invalid id '{}'", p, c.id);
        else if (cert_keys_.contains(c.id)) add("{}.id: duplicate id '{}'", p, c.id);
        if (!pem_has_block(c.pem_encoded, "CERTIFICATE")) add("{}.pem_encoded: no CERTIFICATE block found", p);
        if (c.private_key && !pem_has_block(*c.private_key, "PRIVATE KEY")) {
            add("{}.private_key: no PRIVATE KEY block found", p);
        }
        // The last certificate of an id decides; invalid ids are recorded too.
        cert_keys_.insert_or_assign(c.id, c.private_key.has_value());
    }

    // A certificate used for serving must exist and must carry a private_key. Unknown ids and
    // keyless certificates give different messages.
    void check_cert_ref(std::string_view p, std::string_view field, const std::string& id) {
        const auto it = cert_keys_.find(id);
        if (it == cert_keys_.end()) add("{}.ssl.{}: unknown certificate '{}'", p, field, id);
        else if (!it->second) add("{}.ssl.{}: certificate '{}' has no private_key", p, field, id);
    }

    // ---- virtual servers ----

    void check_virtual_server(std::size_t i, const VirtualServer& vs) {
        const std::string p = fmt::format("virtual_servers[{}]", i);
        const ProfileType type = vs.profile.type;
        // As with certificates, only valid ids take part in the duplicate check.
        if (!valid_id(vs.id)) add("{}.id: invalid id '{}'", p, vs.id);
        else if (!vs_ids_.insert(vs.id).second) add("{}.id: duplicate id '{}'", p, vs.id);

        if (vs.ports.empty()) add("{}.ports: at least one port required", p);
        for (const auto& text : vs.ports) {
            // A port that fails to parse is reported and skipped, so it never takes part in the
            // bind check below.
            const auto port = parse_port(text);
            if (!port) {
                add("{}.ports: invalid port '{}'", p, text);
                continue;
            }
            // Disabled virtual servers still have their ports parsed but claim no bind.
            if (!vs.enabled) continue;
            // The key is address, port and whether the profile is fast_udp. Two enabled http
            // servers on the same address and port 443 collide, but a fast_udp server on the same
            // address and port does not.
            if (!binds_.emplace(vs.ip_address, *port, type == ProfileType::FastUdp).second) {
                add("{}: duplicate bind {}:{} ({})", p, vs.ip_address.to_string(), *port, wire_name(type));
            }
        }
        if (!vs.ip_address.is_unicast()) add("{}.ip_address: must be a unicast address", p);
        if (type == ProfileType::FastUdp && vs.ip_address.v6) {
            add("{}.ip_address: IPv6 is not supported for fast_udp (E1-12)", p);
        }
        if (vs.profile.idle_timeout == 0u) add("{}.profile: idle_timeout must be > 0", p);
        if (!pool_ids_.contains(vs.pool)) add("{}.pool: unknown pool '{}'", p, vs.pool);
        if (vs.max_concurrent_connections == 0u) add("{}.max_concurrent_connections: must be > 0", p);
        // fast_tcp and fast_udp servers may not carry the http-only settings. Each one present
        // gets its own message.
        if (type != ProfileType::Http) {
            const auto http_only = [&](std::string_view field) {
                add("{}.{}: only valid with profile type http (this virtual server is {})", p, field, wire_name(type));
            };
            if (vs.ssl) http_only("ssl");
            if (vs.profile.x_forwarded_for) http_only("profile.x_forwarded_for");
            if (vs.profile.http_redirect_to_https) http_only("profile.http_redirect_to_https");
        }
        // ssl is checked in detail even on a non-http server, so both kinds of problem show up
        // together.
        if (vs.ssl) check_ssl(p, *vs.ssl);
        if (vs.persistence) check_persistence(p, type, *vs.persistence);
        for (std::size_t j = 0; j < vs.rules.size(); ++j) {
            check_rule(fmt::format("{}.rules[{}]", p, j), type, vs.rules[j]);
        }
    }

    void check_ssl(const std::string& p, const SslConfig& ssl) {
        check_cert_ref(p, "default_certificate", ssl.default_certificate);
        // Holds views into ssl.sni_certificates, which stays alive for the whole call.
        std::set<std::string_view> sni;
        for (std::size_t k = 0; k < ssl.sni_certificates.size(); ++k) {
            const std::string& id = ssl.sni_certificates[k];
            const std::string f = fmt::format("sni_certificates[{}]", k);
            check_cert_ref(p, f, id);
            // Repeating the default certificate is reported instead of a duplicate, and such an
            // entry is not added to the set.
            if (id == ssl.default_certificate) add("{}.ssl.{}: '{}' is already the default_certificate", p, f, id);
            else if (!sni.insert(id).second) add("{}.ssl.{}: duplicate '{}'", p, f, id);
        }
        // Without server_ssl there is nothing more to check.
        if (!ssl.server_ssl) return;
        const ServerSsl& s = *ssl.server_ssl;
        // Reported, but the remaining server_ssl checks still run so that all problems appear at
        // once.
        if (ssl.mode == SslMode::Termination) add("{}.ssl.server_ssl: only valid with mode END_TO_END", p);
        if (s.sni == SniMode::ClientHost && s.verify == VerifyMode::Required) {
            add("{}.ssl.server_ssl.sni: CLIENT_HOST is not allowed with verify REQUIRED", p);
        }
        if (s.sni == SniMode::Fixed) {
            if (!s.sni_name) add("{}.ssl.server_ssl.sni_name: required with sni FIXED", p);
            else if (!valid_server_name(*s.sni_name)) add("{}.ssl.server_ssl.sni_name: invalid name '{}'", p, *s.sni_name);
        } else if (s.sni_name) {
            add("{}.ssl.server_ssl.sni_name: only valid with sni FIXED", p);
        }
        // The CA certificate must be known and must not have a private_key, the reverse of what
        // check_cert_ref demands.
        if (s.verify == VerifyMode::Required) {
            if (!s.ca_certificate) {
                add("{}.ssl.server_ssl.ca_certificate: required with verify REQUIRED", p);
            } else if (const auto it = cert_keys_.find(*s.ca_certificate); it == cert_keys_.end()) {
                add("{}.ssl.server_ssl.ca_certificate: unknown certificate '{}'", p, *s.ca_certificate);
            } else if (it->second) {
                add("{}.ssl.server_ssl.ca_certificate: certificate '{}' must not have private_key", p,
                    *s.ca_certificate);
            }
        } else if (s.ca_certificate) {
            add("{}.ssl.server_ssl.ca_certificate: only valid with verify REQUIRED", p);
        }
    }

    void check_persistence(const std::string& p, ProfileType type, const Persistence& per) {
        // The profile checks and the field checks below are independent, so a fast_udp COOKIE
        // persistence also has its cookie_name checked.
        if (type == ProfileType::FastUdp) {
            add("{}.persistence: persistence is not supported for fast_udp (use algorithm IP_HASH)", p);
        } else if (type == ProfileType::FastTcp && per.type == PersistenceType::Cookie) {
            add("{}.persistence: COOKIE persistence requires profile type http", p);
        }
        if (per.type == PersistenceType::Cookie) {
            if (!per.cookie_name) add("{}.persistence.cookie_name: required with type COOKIE", p);
            else if (!valid_id(*per.cookie_name)) {
                add("{}.persistence.cookie_name: invalid cookie name '{}'", p, *per.cookie_name);
            }
        } else {
            if (per.cookie_name) add("{}.persistence.cookie_name: only valid with type COOKIE", p);
            if (per.cookie_mode) add("{}.persistence.cookie_mode: only valid with type COOKIE", p);
        }
        // A set timeout must lie in 1..=kMaxPersistenceTimeout. An absent timeout is not checked.
        if (per.timeout && (*per.timeout == 0 || *per.timeout > kMaxPersistenceTimeout)) {
            add("{}.persistence.timeout: must be in 1..={}", p, kMaxPersistenceTimeout);
        }
    }

    // ---- L7 rules ----

    void check_rule(const std::string& r, ProfileType type, const L7Rule& rule) {
        const RulePhase phase = rule.phase;
        // fast_udp takes no rules, http takes every phase except TRANSPORT, and fast_tcp takes
        // only TRANSPORT.
        if (type == ProfileType::FastUdp) add("{}: rules are not supported for fast_udp", r);
        else if (type == ProfileType::Http && phase == RulePhase::Transport) {
            add("{}.phase: TRANSPORT is only valid for fast_tcp", r);
        } else if (type == ProfileType::FastTcp && phase != RulePhase::Transport) {
            add("{}.phase: only TRANSPORT is valid for fast_tcp (got {})", r, wire_name(phase));
        }
        for (std::size_t k = 0; k < rule.match.size(); ++k) {
            check_match(fmt::format("{}.match[{}]", r, k), phase, rule.match[k]);
        }
        // Every action of the rule writes one line that ends in all of its conditions; the action
        // whose line leaves the fewest words bounds them. ALL joins the conditions by blanks, ANY
        // by " || ".
        const auto widest = std::max_element(rule.action.begin(), rule.action.end(), [](const Action& a, const Action& b) {
            return action_words_before_conditions(a.type) < action_words_before_conditions(b.type);
        });
        // With no actions there is no bound to compute; the empty case is reported just below.
        if (widest != rule.action.end()) {
            // words is what remains of the line for conditions. For example, if 10 words remain,
            // ALL allows 10 conditions, while ANY allows (10+1)/2 = 5, since n conditions with
            // "||" between them take 2n-1 words.
            const std::size_t words = kHaproxyMaxLineWords - action_words_before_conditions(widest->type);
            const std::size_t max_conditions = rule.match_strategy == MatchStrategy::All ? words : (words + 1) / 2;
            if (rule.match.size() > max_conditions) {
                add("{}.match: at most {} conditions with match_strategy {} and a {} action (haproxy reads at most {} "
                    "words per line)",
                    r, max_conditions, wire_name(rule.match_strategy), wire_name(widest->type), kHaproxyMaxLineWords);
            }
        }
        if (rule.action.empty()) {
            add("{}.action: at least one action required", r);
            // Returning here skips the terminal count and the per-action checks, which have
            // nothing to look at.
            return;
        }
        const auto terminal = std::count_if(rule.action.begin(), rule.action.end(),
                                            [](const Action& a) { return is_terminal(a.type); });
        if (terminal > 1) add("{}.action: at most one terminal action (SELECT_POOL, REDIRECT, REJECT, DROP) per rule", r);
        for (std::size_t k = 0; k < rule.action.size(); ++k) {
            check_action(fmt::format("{}.action[{}]", r, k), phase, rule.action[k]);
        }
    }

    void check_match(const std::string& m, RulePhase phase, const Match& match) {
        const MatchType type = match.type;
        if (!match_allowed(phase, type)) add("{}.type: {} is not valid in phase {}", m, wire_name(type), wire_name(phase));
        // HEADER and COOKIE conditions need a name and the other types refuse one. Header names
        // use the header rule (no dot) and cookie names the id rule (dot allowed).
        const bool named = type == MatchType::Header || type == MatchType::Cookie;
        if (!match.name) {
            if (named) add("{}.name: required for {} conditions", m, wire_name(type));
        } else if (!named) {
            add("{}.name: only valid for HEADER and COOKIE conditions", m);
        } else if (type == MatchType::Header ? !valid_header_name(*match.name) : !valid_id(*match.name)) {
            add("{}.name: invalid name '{}'", m, *match.name);
        }
        // The value is checked for every match type, before the METHOD-specific rules.
        if (!valid_token_text(match.value)) {
            add("{}.value: value must be printable ASCII without spaces, control characters and single quotes, 1..={} "
                "bytes",
                m, kMaxRuleTextBytes);
        }
        // METHOD conditions are limited to EQUALS, case-sensitive, and one of kConditionMethods.
        // Each breach is reported on its own.
        if (type == MatchType::Method) {
            if (match.op != MatchOp::Equals) add("{}.op: only EQUALS is valid for METHOD conditions", m);
            if (!match.case_sensitive) add("{}.case_sensitive: METHOD conditions are always case-sensitive", m);
            if (std::find(kConditionMethods.begin(), kConditionMethods.end(), match.value) == kConditionMethods.end()) {
                add("{}.value: unsupported method '{}'", m, match.value);
            }
        }
    }

    void check_action(const std::string& a, RulePhase phase, const Action& action) {
        const ActionType type = action.type;
        // The field checks below still run for a type that is not allowed in this phase.
        if (!action_allowed(phase, type)) {
            add("{}.type: {} is not valid in phase {}", a, wire_name(type), wire_name(phase));
        }
        const auto needs = action_fields(type);
        // Order must match the index order returned by action_fields.
        const std::array<std::pair<std::string_view, bool>, 5> fields = {{
            {"pool", action.pool.has_value()},
            {"status", action.status.has_value()},
            {"location", action.location.has_value()},
            {"name", action.name.has_value()},
            {"value", action.value.has_value()},
        }};
        // For example, SELECT_POOL with a status gives "status: not valid for SELECT_POOL
        // actions", and REDIRECT without location gives "location: required".
        for (std::size_t f = 0; f < fields.size(); ++f) {
            if (needs[f] && !fields[f].second) add("{}.{}: required for {} actions", a, fields[f].first, wire_name(type));
            if (!needs[f] && fields[f].second) add("{}.{}: not valid for {} actions", a, fields[f].first, wire_name(type));
        }
        // The pool is resolved only for SELECT_POOL; on any other type a pool was already reported
        // as not valid.
        if (action.pool && type == ActionType::SelectPool && !pool_ids_.contains(*action.pool)) {
            add("{}.pool: unknown pool '{}'", a, *action.pool);
        }
        // Only REDIRECT and REJECT limit the value; a status on any other type was already
        // reported by the field loop.
        if (action.status) {
            const std::uint32_t status = *action.status;
            if (type == ActionType::Redirect && status != 301 && status != 302) {
                add("{}.status: must be 301 or 302 for REDIRECT", a);
            } else if (type == ActionType::Reject &&
                       std::find(kDenyStatuses.begin(), kDenyStatuses.end(), status) == kDenyStatuses.end()) {
                add("{}.status: {} is not supported by haproxy deny_status", a, status);
            }
        }
        if (action.location && !valid_token_text(*action.location)) {
            add("{}.location: location must be printable ASCII without spaces, control characters and single quotes, "
                "1..={} bytes",
                a, kMaxRuleTextBytes);
        }
        if (action.name && !valid_header_name(*action.name)) add("{}.name: invalid name '{}'", a, *action.name);
        if (action.value && !valid_header_value(*action.value)) {
            add("{}.value: value must be printable ASCII without control characters and single quotes, 1..={} bytes", a,
                kMaxRuleTextBytes);
        }
    }

    // ---- virtual servers sharing a pool ----

    template <class Takes, class Signature>
    void check_agreement(fmt::format_string<const std::string&, std::string> text, Takes takes, Signature signature) {
        // Maps each pool to the distinct signatures of the virtual servers that reach it. The set
        // drops repeats, so a second entry means disagreement.
        std::map<std::string, std::set<std::string>> by_pool;
        for (const auto& vs : data_.virtual_servers) {
            if (!vs.enabled || !takes(vs)) continue;
            const std::string sig = signature(vs);
            // Pool ids that do not exist are skipped, since they are reported by
            // check_virtual_server or check_action.
            const auto reach = [&](const std::string& pool) {
                if (pool_ids_.contains(pool)) by_pool[pool].insert(sig);
            };
            // A virtual server reaches its default pool and every SELECT_POOL target in its rules.
            // For example, two http servers reaching pool "p", one "plain" and one END_TO_END,
            // make "p" report both signatures, joined in sorted order.
            reach(vs.pool);
            for (const auto& rule : vs.rules) {
                for (const auto& action : rule.action) {
                    if (action.type == ActionType::SelectPool && action.pool) reach(*action.pool);
                }
            }
        }
        for (const auto& [pool, sigs] : by_pool) {
            if (sigs.size() > 1) add(text, pool, fmt::format("{}", fmt::join(sigs, ", ")));
        }
    }

    // ---- pools ----

    void check_pool(std::size_t i, const Pool& pool) {
        const std::string p = fmt::format("pools[{}]", i);
        if (!valid_id(pool.id)) add("{}.id: invalid id '{}'", p, pool.id);
        else if (!seen_pool_ids_.insert(pool.id).second) add("{}.id: duplicate id '{}'", p, pool.id);
        if (pool.min_active_members == 0) add("{}.min_active_members: must be >= 1", p);

        const auto use_it = profile_use_.find(pool.id);
        // A pool missing from profile_use_ counts as 0. udp holds only when the stored value
        // equals FastUdp's enumerator value plus one, so mixed use never counts as udp.
        const std::uint8_t use = use_it == profile_use_.end() ? 0 : use_it->second;
        const bool udp = use == static_cast<std::uint8_t>(static_cast<int>(ProfileType::FastUdp) + 1);
        // For a mixed pool, the profile types of every virtual server referencing it are
        // collected; the set sorts them and drops repeats for the message.
        if (use == kProfileUseMixed) {
            std::set<std::string_view> types;
            for (const auto& vs : data_.virtual_servers) {
                if (find_pool_reference(vs, pool.id)) types.insert(wire_name(vs.profile.type));
            }
            add("{}: pool cannot serve virtual servers of different profile types ({})", p, fmt::join(types, ", "));
        }
        if (pool.snat) check_snat(p, udp, *pool.snat);

        // members catches a repeated ip:port pair. ports collects the distinct ports of a fast_udp
        // pool for check_udp_pool.
        std::set<std::pair<IpAddress, std::uint16_t>> members;
        std::set<std::uint16_t> ports;
        for (std::size_t k = 0; k < pool.members.size(); ++k) {
            const Member& m = pool.members[k];
            const std::string mp = fmt::format("{}.members[{}]", p, k);
            if (m.port == 0) add("{}.port: must be > 0", mp);
            // For example, a weight of 0 or 257 is reported.
            if (m.weight < 1 || m.weight > kMaxWeight) add("{}.weight: must be in 1..={}", mp, kMaxWeight);
            if (!members.emplace(m.ip, m.port).second) add("{}: duplicate member {}:{}", mp, m.ip.to_string(), m.port);
            if (udp) {
                ports.insert(m.port);
                if (m.weight != 1) add("{}.weight: weight is not supported for fast_udp pools", mp);
                if (m.backup) add("{}.backup: backup is not supported for fast_udp pools", mp);
                if (m.ip.v6) add("{}.ip: IPv6 is not supported for fast_udp (E1-12)", mp);
            }
        }
        // The fast_udp checks need the distinct port count gathered in the loop above.
        if (udp) check_udp_pool(p, pool, ports.size());
        // The udp flag decides which monitor types check_monitor accepts.
        if (pool.monitor) check_monitor(p, udp, *pool.monitor);
    }

    void check_snat(const std::string& p, bool udp, const Snat& snat) {
        switch (snat.type) {
            // DISABLED is accepted only for fast_udp pools, then falls through so that it too must
            // come without ip_addresses.
            case SnatType::Disabled:
                if (!udp) add("{}.snat: DISABLED is not supported (out of scope)", p);
                [[fallthrough]];
            case SnatType::Automap:
                if (!snat.ip_addresses.empty()) add("{}.snat: ip_addresses is only valid with IP_POOL", p);
                break;
            case SnatType::IpPool:
                // The checks form one else-if chain, so an IP_POOL address gets at most one
                // message: count first, then IPv4 for fast_udp, then unicast.
                if (snat.ip_addresses.size() != 1) {
                    add("{}.snat: IP_POOL requires exactly one address", p);
                } else if (udp && snat.ip_addresses[0].v6) {
                    add("{}.snat: snat address must be IPv4 for fast_udp pools", p);
                } else if (!snat.ip_addresses[0].is_unicast()) {
                    add("{}.snat: snat address must be a unicast address", p);
                }
                break;
        }
    }

    void check_udp_pool(const std::string& p, const Pool& pool, std::size_t member_ports) {
        if (one_of(pool.algorithm, std::array{PoolAlgorithm::WeightedRoundRobin, PoolAlgorithm::LeastConnection,
                                              PoolAlgorithm::WeightedLeastConnection})) {
            add("{}.algorithm: {} is not supported for fast_udp pools (ROUND_ROBIN, IP_HASH only)", p,
                wire_name(pool.algorithm));
        }
        // More than one distinct port among the members is reported, since a fast_udp pool's
        // members must share one port.
        if (member_ports > 1) add("{}.members: members of a fast_udp pool must share one port", p);
        // Only two or more references are reported here. The count comes from run() and covers
        // enabled fast_udp default pools only.
        if (const auto it = udp_refs_.find(pool.id); it != udp_refs_.end() && it->second >= 2) {
            add("{}: fast_udp pool must be referenced by exactly one enabled virtual server", p);
        }
        if (pool.id.size() > kMaxUdpPoolIdBytes) {
            add("{}.id: pool id is too long for a fast_udp pool (max {} chars)", p, kMaxUdpPoolIdBytes);
        }
        // table_names_ maps each derived table name to the last pool id that produced it. A repeat
        // of the same id, already reported as a duplicate, raises no collision.
        auto [it, inserted] = table_names_.try_emplace(udp_table_name(pool.id), pool.id);
        if (!inserted) {
            const std::string earlier = std::exchange(it->second, pool.id);
            if (earlier != pool.id) add("pools: pool ids collide in the pf table name: {}, {}", earlier, pool.id);
        }
    }

    void check_monitor(const std::string& p, bool udp, const Monitor& mon) {
        const MonitorType type = mon.type;
        if (type == MonitorType::Udp) {
            if (!udp) add("{}.monitor.type: UDP monitor requires a fast_udp virtual server", p);
            // value points at the optional member. An absent send or receive and an empty one give
            // different messages.
            for (const auto& [field, value] : {std::pair{"send", &mon.send}, std::pair{"receive", &mon.receive}}) {
                if (!*value) add("{}.monitor.{}: {} is required for UDP monitors", p, field, field);
                else if ((*value)->empty()) add("{}.monitor.{}: {} must not be empty", p, field, field);
            }
        } else {
            // A non-UDP monitor is refused for fast_udp pools and may not carry send or receive.
            if (udp) add("{}.monitor.type: {} monitor is not supported for fast_udp pools (UDP only)", p, wire_name(type));
            if (mon.send) add("{}.monitor.{}: {} is only valid for UDP monitors", p, "send", "send");
            if (mon.receive) add("{}.monitor.{}: {} is only valid for UDP monitors", p, "receive", "receive");
        }
        // The length limits apply to any monitor type that carries send or receive.
        if (mon.send && mon.send->size() > kMaxSendBytes) {
            add("{}.monitor.send: send is too long (max {} bytes)", p, kMaxSendBytes);
        }
        if (mon.receive && mon.receive->size() > kMaxReceiveBytes) {
            add("{}.monitor.receive: receive is too long (max {} bytes)", p, kMaxReceiveBytes);
        }
        // Each timing value is compared to zero directly, and each zero is reported under its own
        // name.
        for (const auto& [field, value] : {std::pair{"interval", mon.interval}, std::pair{"timeout", mon.timeout},
                                           std::pair{"rise", mon.rise}, std::pair{"fall", mon.fall}}) {
            if (value == 0) add("{}.monitor.{}: must be > 0", p, field);
        }
        if (mon.port == 0) add("{}.monitor.port: must be > 0", p);
        // max_fails may not be 0, and it is refused for ICMP and UDP monitors, which are not
        // TCP/HTTP/HTTPS.
        if (mon.max_fails) {
            if (*mon.max_fails == 0) add("{}.monitor.max_fails: must be > 0", p);
            if (type == MonitorType::Icmp || type == MonitorType::Udp) {
                add("{}.monitor.max_fails: passive observation requires an active TCP/HTTP/HTTPS monitor", p);
            }
        }
        // method, url and expect_status are checked only for HTTP/HTTPS monitors; on other types
        // their mere presence is reported.
        if (type == MonitorType::Http || type == MonitorType::Https) {
            if (mon.method &&
                std::find(kMonitorMethods.begin(), kMonitorMethods.end(), *mon.method) == kMonitorMethods.end()) {
                add("{}.monitor.method: unsupported method '{}'", p, *mon.method);
            }
            if (mon.url && !valid_monitor_url(*mon.url)) add("{}.monitor.url: invalid url '{}'", p, *mon.url);
            if (mon.expect_status) {
                // An empty list is reported, and each status outside 100..599 is reported
                // separately.
                if (mon.expect_status->empty()) add("{}.monitor.expect_status: must not be empty", p);
                for (const auto status : *mon.expect_status) {
                    if (status < 100 || status > 599) add("{}.monitor.expect_status: invalid status {}", p, status);
                }
            }
        } else {
            if (mon.method) add("{}.monitor.{}: only valid for HTTP/HTTPS", p, "method");
            if (mon.url) add("{}.monitor.{}: only valid for HTTP/HTTPS", p, "url");
            if (mon.expect_status) add("{}.monitor.{}: only valid for HTTP/HTTPS", p, "expect_status");
        }
    }

    const LbData& data_;
    utils::ProblemList messages_;
    // Every pool id in the input, including invalid and duplicate ones, filled before any check.
    std::set<std::string, std::less<>> pool_ids_;
    ProfileUseMap profile_use_;
    // Certificate id to whether that certificate has a private_key. The std::less<> comparator
    // allows lookup without building a std::string.
    std::map<std::string, bool, std::less<>> cert_keys_;
    // Pool id to the number of enabled fast_udp virtual servers using it as default pool.
    std::map<std::string, std::uint32_t, std::less<>> udp_refs_;
    std::set<std::string, std::less<>> vs_ids_;
    // Binds claimed so far by enabled virtual servers: address, port, and whether the profile is
    // fast_udp.
    std::set<std::tuple<IpAddress, std::uint16_t, bool>> binds_;
    // Kept apart from pool_ids_, which is filled up front and would flag every pool as a
    // duplicate.
    std::set<std::string, std::less<>> seen_pool_ids_;
    // Derived table name to the most recent pool id that produced it.
    std::map<std::string, std::string> table_names_;
};

}  // namespace

// Scans line by line and looks only at BEGIN lines. A trimmed line counts when it starts with
// "-----BEGIN ", ends with "-----" and contains label anywhere. For example, "-----BEGIN RSA
// PRIVATE KEY-----" matches the label "PRIVATE KEY".
bool pem_has_block(std::string_view text, std::string_view label) {
    while (true) {
        const std::size_t end = text.find('\n');
        const std::string_view line = utils::trim(text.substr(0, end));
        // 11 is the length of "-----BEGIN ".
        if (line.size() >= 11 && line.starts_with("-----BEGIN ") && line.ends_with("-----") &&
            line.find(label) != std::string_view::npos) {
            return true;
        }
        // The last line is tested even without a trailing newline. Empty text is one empty line
        // and gives false.
        if (end == std::string_view::npos) return false;
        text.remove_prefix(end + 1);
    }
}

// A fresh Validator per call, so no state is carried from one check to the next.
std::optional<std::string> validate_lb_data(const LbData& data) { return Validator(data).run(); }

}  // namespace zelkor::lb
