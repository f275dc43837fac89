// The validation of whole load-balancer configurations: one table per section, each case a
// change to a configuration that passes and the messages it must give, in order.

#include "lb/model/validate.hpp"

#include <functional>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "../support/lb_builders.hpp"

namespace zelkor::lb {
namespace {

constexpr std::string_view kCertPem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
constexpr std::string_view kKeyPem = "-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----\n";

using builders::ip;
using builders::pool;
using builders::server;

Certificate cert(std::string id, bool with_key) {
    Certificate c{std::move(id), std::string(kCertPem), std::nullopt};
    if (with_key) c.private_key = std::string(kKeyPem);
    return c;
}

// A pool with the one member 10.0.1.1:80.
Pool pool(std::string id) { return builders::pool(std::move(id), {{ip("10.0.1.1"), 80}}); }

// Passes: two certificates, an http server on pool web, a fast_tcp one on pool tcp, a UDP service
// on dns.
LbData base() {
    LbData d;
    d.certificates = {cert("site", true), cert("ca", false)};
    d.virtual_servers = {server("web-http", "192.0.2.1", ProfileType::Http, "web"),
                         server("web-tcp", "192.0.2.1", ProfileType::FastTcp, "tcp", {"8080"}),
                         server("dns", "192.0.2.2", ProfileType::FastUdp, "dns", {"53"})};
    d.pools = {pool("web"), pool("dns", {{ip("10.0.2.1"), 53}}), pool("tcp")};
    return d;
}

struct ValidationCase {
    std::string name;
    std::function<void(LbData&)> change;
    std::vector<std::string> messages;
};

void run_table(const std::vector<ValidationCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LbData d = base();
        c.change(d);
        const auto result = validate_lb_data(d);
        if (c.messages.empty()) {
            EXPECT_EQ(result, std::nullopt);
        } else {
            EXPECT_EQ(result.value_or("<passed>"), fmt::format("{}", fmt::join(c.messages, "; ")));
        }
    }
}

VirtualServer& http(LbData& d) { return d.virtual_servers[0]; }
VirtualServer& tcp(LbData& d) { return d.virtual_servers[1]; }
VirtualServer& udp(LbData& d) { return d.virtual_servers[2]; }

TEST(ValidateLb, FrameAndCertificates) {
    EXPECT_EQ(validate_lb_data(base()), std::nullopt);
    LbData off;
    off.enabled = false;
    EXPECT_EQ(validate_lb_data(off), std::nullopt);
    run_table({
        {"64-byte id passes", [](LbData& d) { d.certificates.push_back(cert(std::string(64, 'a'), false)); }, {}},
        {"bad ids",
         [](LbData& d) {
             d.certificates.push_back(cert(std::string(65, 'a'), false));
             d.certificates.push_back(cert("", false));
             d.certificates.push_back(cert("a b", false));
             d.certificates.push_back(cert("a/b", false));
             d.certificates.push_back(cert("caf\xC3\xA9", false));
         },
         {"certificates[2].id: invalid id '" + std::string(65, 'a') + "'", "certificates[3].id: invalid id ''",
          "certificates[4].id: invalid id 'a b'", "certificates[5].id: invalid id 'a/b'",
          "certificates[6].id: invalid id 'caf\xC3\xA9'"}},
        {"the later duplicate decides the key flag",
         [](LbData& d) {
             d.certificates.push_back(cert("site", false));
             http(d).ssl = SslConfig{SslMode::Termination, "site", {}, TlsVersion::Tls1_2, std::nullopt};
         },
         {"certificates[2].id: duplicate id 'site'",
          "virtual_servers[0].ssl.default_certificate: certificate 'site' has no private_key"}},
        {"invalid ids still enter the key map",
         [](LbData& d) {
             d.certificates.push_back(cert("bad id", true));
             http(d).ssl = SslConfig{SslMode::Termination, "bad id", {}, TlsVersion::Tls1_2, std::nullopt};
         },
         {"certificates[2].id: invalid id 'bad id'"}},
        {"pem blocks",
         [](LbData& d) {
             d.certificates[0].pem_encoded = "-----END CERTIFICATE-----\n";
             d.certificates[0].private_key = std::string(kCertPem);
             d.certificates[1].pem_encoded = "  \t-----BEGIN TRUSTED CERTIFICATE-----  \r\nxx";
             d.certificates.push_back(cert("c3", false));
             d.certificates.back().pem_encoded = "-----BEGIN CERTIFICATE";
             d.certificates.push_back(cert("c4", true));
             d.certificates.back().private_key = "x\n-----BEGIN RSA PRIVATE KEY-----";
         },
         {"certificates[0].pem_encoded: no CERTIFICATE block found",
          "certificates[0].private_key: no PRIVATE KEY block found",
          "certificates[2].pem_encoded: no CERTIFICATE block found"}},
        {"http ssl needs certificates with keys",
         [](LbData& d) {
             http(d).ssl = SslConfig{SslMode::Termination, "nope", {"ca", "site", "site", "nope"}, TlsVersion::Tls1_3,
                                     std::nullopt};
         },
         {"virtual_servers[0].ssl.default_certificate: unknown certificate 'nope'",
          "virtual_servers[0].ssl.sni_certificates[0]: certificate 'ca' has no private_key",
          "virtual_servers[0].ssl.sni_certificates[2]: duplicate 'site'",
          "virtual_servers[0].ssl.sni_certificates[3]: unknown certificate 'nope'",
          "virtual_servers[0].ssl.sni_certificates[3]: 'nope' is already the default_certificate"}},
    });
}

// A certificate array in the wrong order puts the key where the id goes: the message names the
// id without echoing the key, and a long value is cut.
TEST(ValidateLb, QuotedValuesAreCutAndKeysNeverEchoed) {
    run_table({
        {"key as id",
         [](LbData& d) { d.certificates.push_back(cert("-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----", false)); },
         {"certificates[2].id: invalid id '[private key withheld]'"}},
        {"long id", [](LbData& d) { d.certificates.push_back(cert(std::string(300, 'a'), false)); },
         {"certificates[2].id: invalid id '" + std::string(128, 'a') + "...[172 more bytes]'"}},
    });
}

TEST(ValidateLb, VirtualServers) {
    run_table({
        {"ports",
         [](LbData& d) {
             http(d).ports = {"+443", "0443", "0", "65536", "-1", " 80", "80 ", "8o", "", "+"};
         },
         {"virtual_servers[0]: duplicate bind 192.0.2.1:443 (http)", "virtual_servers[0].ports: invalid port '0'",
          "virtual_servers[0].ports: invalid port '65536'", "virtual_servers[0].ports: invalid port '-1'",
          "virtual_servers[0].ports: invalid port ' 80'", "virtual_servers[0].ports: invalid port '80 '",
          "virtual_servers[0].ports: invalid port '8o'", "virtual_servers[0].ports: invalid port ''",
          "virtual_servers[0].ports: invalid port '+'"}},
        {"no ports", [](LbData& d) { http(d).ports.clear(); }, {"virtual_servers[0].ports: at least one port required"}},
        {"binds clash per transport, enabled only",
         [](LbData& d) {
             tcp(d).ports = {"80"};
             d.virtual_servers.push_back(server("dns-tcp", "192.0.2.2", ProfileType::FastTcp, "tcp", {"53"}));
             d.virtual_servers.push_back(server("off", "192.0.2.1", ProfileType::Http, "web"));
             d.virtual_servers.back().enabled = false;
         },
         {"virtual_servers[1]: duplicate bind 192.0.2.1:80 (fast_tcp)"}},
        {"ids",
         [](LbData& d) {
             tcp(d).id = "web-http";
             udp(d).id = "d n s";
         },
         {"virtual_servers[1].id: duplicate id 'web-http'", "virtual_servers[2].id: invalid id 'd n s'"}},
        {"addresses",
         [](LbData& d) {
             http(d).ip_address = ip("239.1.2.3");
             tcp(d).ip_address = ip("127.0.0.1");
             udp(d).ip_address = ip("ff02::1");
         },
         {"virtual_servers[0].ip_address: must be a unicast address",
          "virtual_servers[2].ip_address: must be a unicast address",
          "virtual_servers[2].ip_address: IPv6 is not supported for fast_udp (E1-12)"}},
        {"zero limits and unknown pool",
         [](LbData& d) {
             http(d).profile.idle_timeout = 0;
             http(d).max_concurrent_connections = 0;
             http(d).pool = "nope";
         },
         {"virtual_servers[0].profile: idle_timeout must be > 0", "virtual_servers[0].pool: unknown pool 'nope'",
          "virtual_servers[0].max_concurrent_connections: must be > 0"}},
        {"http-only settings on fast_tcp are still examined",
         [](LbData& d) {
             tcp(d).ssl = SslConfig{SslMode::Termination, "ca", {}, TlsVersion::Tls1_2, std::nullopt};
             tcp(d).profile.x_forwarded_for = XForwardedFor::Insert;
             tcp(d).profile.http_redirect_to_https = true;
         },
         {"virtual_servers[1].ssl: only valid with profile type http (this virtual server is fast_tcp)",
          "virtual_servers[1].profile.x_forwarded_for: only valid with profile type http (this virtual server is "
          "fast_tcp)",
          "virtual_servers[1].profile.http_redirect_to_https: only valid with profile type http (this virtual server "
          "is fast_tcp)",
          "virtual_servers[1].ssl.default_certificate: certificate 'ca' has no private_key"}},
        {"server ssl under TERMINATION",
         [](LbData& d) {
             http(d).ssl = SslConfig{SslMode::Termination, "site", {}, TlsVersion::Tls1_2,
                                     ServerSsl{VerifyMode::Required, "site", SniMode::ClientHost, "x"}};
         },
         {"virtual_servers[0].ssl.server_ssl: only valid with mode END_TO_END",
          "virtual_servers[0].ssl.server_ssl.sni: CLIENT_HOST is not allowed with verify REQUIRED",
          "virtual_servers[0].ssl.server_ssl.sni_name: only valid with sni FIXED",
          "virtual_servers[0].ssl.server_ssl.ca_certificate: certificate 'site' must not have private_key"}},
        {"server ssl names",
         [](LbData& d) {
             http(d).ssl = SslConfig{SslMode::EndToEnd, "site", {}, TlsVersion::Tls1_2,
                                     ServerSsl{VerifyMode::None, "ca", SniMode::Fixed, "a_b"}};
             d.virtual_servers.push_back(server("e2e", "192.0.2.9", ProfileType::Http, "web"));
             d.virtual_servers.back().ssl = SslConfig{SslMode::EndToEnd, "site", {}, TlsVersion::Tls1_2,
                                                      ServerSsl{VerifyMode::Required, "gone", SniMode::Fixed, {}}};
             d.virtual_servers.push_back(server("e2e2", "192.0.2.10", ProfileType::Http, "dns2"));
             d.virtual_servers.back().ssl =
                 SslConfig{SslMode::EndToEnd, "site", {}, TlsVersion::Tls1_2,
                           ServerSsl{VerifyMode::Required, {}, SniMode::Fixed, std::string(253, 'a')}};
             d.pools.push_back(pool("dns2"));
         },
         {"virtual_servers[0].ssl.server_ssl.sni_name: invalid name 'a_b'",
          "virtual_servers[0].ssl.server_ssl.ca_certificate: only valid with verify REQUIRED",
          "virtual_servers[3].ssl.server_ssl.sni_name: required with sni FIXED",
          "virtual_servers[3].ssl.server_ssl.ca_certificate: unknown certificate 'gone'",
          "virtual_servers[4].ssl.server_ssl.ca_certificate: required with verify REQUIRED",
          "pools: enabled http virtual servers reaching pool 'web' disagree on server-side TLS "
          "(END_TO_END/None/ca/Fixed/a_b, END_TO_END/Required/gone/Fixed/-)"}},
        {"persistence",
         [](LbData& d) {
             http(d).persistence = Persistence{PersistenceType::Cookie, 0, "bad name", std::nullopt};
             tcp(d).persistence = Persistence{PersistenceType::Cookie, 2073601, std::nullopt, CookieMode::Insert};
             udp(d).persistence = Persistence{PersistenceType::SourceIp, 2073600, "c", CookieMode::Insert};
         },
         {"virtual_servers[0].persistence.cookie_name: invalid cookie name 'bad name'",
          "virtual_servers[0].persistence.timeout: must be in 1..=2073600",
          "virtual_servers[1].persistence: COOKIE persistence requires profile type http",
          "virtual_servers[1].persistence.cookie_name: required with type COOKIE",
          "virtual_servers[1].persistence.timeout: must be in 1..=2073600",
          "virtual_servers[2].persistence: persistence is not supported for fast_udp (use algorithm IP_HASH)",
          "virtual_servers[2].persistence.cookie_name: only valid with type COOKIE",
          "virtual_servers[2].persistence.cookie_mode: only valid with type COOKIE"}},
    });
}

Match cond(MatchType type, std::string value, std::optional<std::string> name = std::nullopt) {
    Match m;
    m.type = type;
    m.value = std::move(value);
    m.name = std::move(name);
    return m;
}
Action act(ActionType type) { return Action{type, {}, {}, {}, {}, {}}; }
Action select(std::string pool) {
    Action a = act(ActionType::SelectPool);
    a.pool = std::move(pool);
    return a;
}
L7Rule rule(RulePhase phase, std::vector<Match> match, std::vector<Action> action) {
    return L7Rule{phase, MatchStrategy::Any, std::move(match), std::move(action)};
}

TEST(ValidateLb, L7Rules) {
    run_table({
        {"a transport rule on fast_tcp passes",
         [](LbData& d) {
             tcp(d).rules = {rule(RulePhase::Transport, {cond(MatchType::Sni, "a.example")}, {select("tcp")})};
         },
         {}},
        {"phases against profile types",
         [](LbData& d) {
             http(d).rules = {rule(RulePhase::Transport, {}, {select("web")})};
             tcp(d).rules = {rule(RulePhase::Forwarding, {}, {select("tcp")})};
             udp(d).rules = {rule(RulePhase::Access, {cond(MatchType::Sni, "x")}, {act(ActionType::Drop)})};
         },
         {"virtual_servers[0].rules[0].phase: TRANSPORT is only valid for fast_tcp",
          "virtual_servers[1].rules[0].phase: only TRANSPORT is valid for fast_tcp (got FORWARDING)",
          "virtual_servers[2].rules[0]: rules are not supported for fast_udp",
          "virtual_servers[2].rules[0].match[0].type: SNI is not valid in phase ACCESS"}},
        {"conditions",
         [](LbData& d) {
             Match method = cond(MatchType::Method, "get");
             method.op = MatchOp::StartsWith;
             method.case_sensitive = false;
             http(d).rules = {rule(RulePhase::ResponseRewrite,
                                   {cond(MatchType::Path, "/", "n"), cond(MatchType::Header, "x", "x.y"),
                                    cond(MatchType::Cookie, "x", "x.y"), cond(MatchType::Cookie, "a b"),
                                    cond(MatchType::Header, std::string(257, 'v'), "X-Forwarded-For"), method},
                                   {act(ActionType::ResponseHeaderDelete)})};
             http(d).rules[0].action[0].name = "X-A";
         },
         {"virtual_servers[0].rules[0].match[0].type: PATH is not valid in phase RESPONSE_REWRITE",
          "virtual_servers[0].rules[0].match[0].name: only valid for HEADER and COOKIE conditions",
          "virtual_servers[0].rules[0].match[1].name: invalid name 'x.y'",
          "virtual_servers[0].rules[0].match[2].type: COOKIE is not valid in phase RESPONSE_REWRITE",
          "virtual_servers[0].rules[0].match[3].type: COOKIE is not valid in phase RESPONSE_REWRITE",
          "virtual_servers[0].rules[0].match[3].name: required for COOKIE conditions",
          "virtual_servers[0].rules[0].match[3].value: value must be printable ASCII without spaces, control "
          "characters and single quotes, 1..=256 bytes",
          "virtual_servers[0].rules[0].match[4].value: value must be printable ASCII without spaces, control "
          "characters and single quotes, 1..=256 bytes",
          "virtual_servers[0].rules[0].match[5].type: METHOD is not valid in phase RESPONSE_REWRITE",
          "virtual_servers[0].rules[0].match[5].op: only EQUALS is valid for METHOD conditions",
          "virtual_servers[0].rules[0].match[5].case_sensitive: METHOD conditions are always case-sensitive",
          "virtual_servers[0].rules[0].match[5].value: unsupported method 'get'"}},
        {"actions",
         [](LbData& d) {
             Action redirect = act(ActionType::Redirect);
             redirect.pool = "web";
             redirect.status = 303;
             Action reject = act(ActionType::Reject);
             reject.status = 402;
             Action rewrite = act(ActionType::HeaderRewrite);
             rewrite.name = "X A";
             rewrite.value = "a b";
             Action del = act(ActionType::HeaderDelete);
             del.name = "X-A";
             del.value = "it's";
             http(d).rules = {
                 rule(RulePhase::Forwarding, {}, {}),
                 rule(RulePhase::Forwarding, {}, {select("gone"), redirect}),
                 rule(RulePhase::Access, {}, {reject, act(ActionType::Drop)}),
                 rule(RulePhase::RequestRewrite, {}, {rewrite, del}),
             };
             http(d).rules[1].action[1].location = "https://x/ y";
         },
         {"virtual_servers[0].rules[0].action: at least one action required",
          "virtual_servers[0].rules[1].action: at most one terminal action (SELECT_POOL, REDIRECT, REJECT, DROP) per "
          "rule",
          "virtual_servers[0].rules[1].action[0].pool: unknown pool 'gone'",
          "virtual_servers[0].rules[1].action[1].pool: not valid for REDIRECT actions",
          "virtual_servers[0].rules[1].action[1].status: must be 301 or 302 for REDIRECT",
          "virtual_servers[0].rules[1].action[1].location: location must be printable ASCII without spaces, control "
          "characters and single quotes, 1..=256 bytes",
          "virtual_servers[0].rules[2].action: at most one terminal action (SELECT_POOL, REDIRECT, REJECT, DROP) per "
          "rule",
          "virtual_servers[0].rules[2].action[0].status: 402 is not supported by haproxy deny_status",
          "virtual_servers[0].rules[3].action[0].name: invalid name 'X A'",
          "virtual_servers[0].rules[3].action[1].value: not valid for HEADER_DELETE actions",
          "virtual_servers[0].rules[3].action[1].value: value must be printable ASCII without control characters and "
          "single quotes, 1..=256 bytes"}},
        {"no more conditions than haproxy reads on the line of each action",
         [](LbData& d) {
             const auto rule_of = [](std::size_t n, MatchStrategy strategy, std::vector<Action> actions) {
                 std::vector<Match> matches;
                 for (std::size_t i = 0; i < n; ++i) matches.push_back(cond(MatchType::Path, fmt::format("/{}", i)));
                 L7Rule r = rule(RulePhase::Forwarding, std::move(matches), std::move(actions));
                 r.match_strategy = strategy;
                 return r;
             };
             Action redirect = act(ActionType::Redirect);
             redirect.status = 301;
             redirect.location = "/moved";
             // A use_backend line spends 3 words before its conditions, a redirect 7.
             http(d).rules = {rule_of(29, MatchStrategy::Any, {redirect}), rule_of(30, MatchStrategy::Any, {redirect}),
                              rule_of(57, MatchStrategy::All, {redirect}), rule_of(58, MatchStrategy::All, {redirect}),
                              rule_of(31, MatchStrategy::Any, {select("web")}),
                              rule_of(32, MatchStrategy::Any, {select("web")}),
                              rule_of(61, MatchStrategy::All, {select("web")}),
                              rule_of(62, MatchStrategy::All, {select("web")})};
             // The rewrite phase: a set-header line spends 5 words, a del-header line 4; the rule's
             // widest action bounds it.
             Action rewrite = act(ActionType::HeaderRewrite);
             rewrite.name = "X-A";
             rewrite.value = "a b";
             Action del = act(ActionType::HeaderDelete);
             del.name = "X-B";
             http(d).rules.push_back(rule_of(60, MatchStrategy::All, {del}));
             http(d).rules.back().phase = RulePhase::RequestRewrite;
             http(d).rules.push_back(rule_of(60, MatchStrategy::All, {del, rewrite}));
             http(d).rules.back().phase = RulePhase::RequestRewrite;
         },
         {"virtual_servers[0].rules[1].match: at most 29 conditions with match_strategy ANY and a REDIRECT action "
          "(haproxy reads at most 64 words per line)",
          "virtual_servers[0].rules[3].match: at most 57 conditions with match_strategy ALL and a REDIRECT action "
          "(haproxy reads at most 64 words per line)",
          "virtual_servers[0].rules[5].match: at most 31 conditions with match_strategy ANY and a SELECT_POOL action "
          "(haproxy reads at most 64 words per line)",
          "virtual_servers[0].rules[7].match: at most 61 conditions with match_strategy ALL and a SELECT_POOL action "
          "(haproxy reads at most 64 words per line)",
          "virtual_servers[0].rules[9].match: at most 59 conditions with match_strategy ALL and a HEADER_REWRITE action "
          "(haproxy reads at most 64 words per line)"}},
        {"required fields and phases of actions",
         [](LbData& d) {
             http(d).rules = {rule(RulePhase::Forwarding, {}, {act(ActionType::Redirect), act(ActionType::Drop)})};
         },
         {"virtual_servers[0].rules[0].action: at most one terminal action (SELECT_POOL, REDIRECT, REJECT, DROP) per "
          "rule",
          "virtual_servers[0].rules[0].action[0].status: required for REDIRECT actions",
          "virtual_servers[0].rules[0].action[0].location: required for REDIRECT actions",
          "virtual_servers[0].rules[0].action[1].type: DROP is not valid in phase FORWARDING"}},
    });
}

TEST(ValidateLb, AgreementOfServersSharingAPool) {
    run_table({
        {"a disabled END_TO_END server takes no part",
         [](LbData& d) {
             d.virtual_servers.push_back(server("e2e", "192.0.2.5", ProfileType::Http, "web"));
             d.virtual_servers.back().ssl = SslConfig{SslMode::EndToEnd, "site", {}, TlsVersion::Tls1_2, {}};
             d.virtual_servers.back().enabled = false;
         },
         {}},
        {"reach through rule actions, pools in id order, SOURCE_IP timeout 300 agrees with none given",
         [](LbData& d) {
             d.pools.push_back(pool("b"));
             d.pools.push_back(pool("a"));
             d.virtual_servers.push_back(server("e2e", "192.0.2.5", ProfileType::Http, "b"));
             d.virtual_servers.back().ssl = SslConfig{SslMode::EndToEnd, "site", {}, TlsVersion::Tls1_2, {}};
             d.virtual_servers.back().persistence = Persistence{PersistenceType::SourceIp, 300, {}, {}};
             d.virtual_servers.back().rules = {rule(RulePhase::Forwarding, {}, {select("a"), select("gone")})};
             d.virtual_servers.push_back(server("plain", "192.0.2.6", ProfileType::Http, "a"));
             d.virtual_servers.back().persistence = Persistence{PersistenceType::SourceIp, {}, {}, {}};
             d.virtual_servers.push_back(server("plain-b", "192.0.2.7", ProfileType::Http, "b"));
         },
         {"virtual_servers[3].rules[0].action: at most one terminal action (SELECT_POOL, REDIRECT, REJECT, DROP) per "
          "rule",
          "virtual_servers[3].rules[0].action[1].pool: unknown pool 'gone'",
          "pools: enabled http virtual servers reaching pool 'a' disagree on server-side TLS (END_TO_END/None/-/None/-, "
          "plain)",
          "pools: enabled http virtual servers reaching pool 'b' disagree on server-side TLS (END_TO_END/None/-/None/-, "
          "plain)",
          "pools: enabled virtual servers reaching pool 'b' disagree on persistence (SOURCE_IP/300/-, none)"}},
    });
}

Monitor monitor(MonitorType type) {
    Monitor m;
    m.type = type;
    return m;
}

Pool& web(LbData& d) { return d.pools[0]; }
Pool& dns(LbData& d) { return d.pools[1]; }

TEST(ValidateLb, Pools) {
    run_table({
        {"ids and sizes",
         [](LbData& d) {
             web(d).min_active_members = 0;
             d.pools.push_back(pool("web"));
             d.pools.push_back(pool("w b"));
         },
         {"pools[0].min_active_members: must be >= 1", "pools[3].id: duplicate id 'web'", "pools[4].id: invalid id 'w b'"}},
        {"mixed profile types name every server type that reaches the pool",
         [](LbData& d) {
             d.virtual_servers.push_back(server("dns-off", "192.0.2.3", ProfileType::FastTcp, "dns"));
             d.virtual_servers.back().enabled = false;
         },
         {"pools[1]: pool cannot serve virtual servers of different profile types (fast_tcp, fast_udp)"}},
        {"snat",
         [](LbData& d) {
             web(d).snat = Snat{SnatType::Disabled, {ip("10.0.0.1")}};
             dns(d).snat = Snat{SnatType::IpPool, {ip("2001:db8::1")}};
             d.pools.push_back(pool("unnamed"));
             d.pools.back().snat = Snat{SnatType::Automap, {ip("10.0.0.1")}};
             d.pools.push_back(pool("two"));
             d.pools.back().snat = Snat{SnatType::IpPool, {ip("10.0.0.1"), ip("10.0.0.2")}};
             d.pools.push_back(pool("zero"));
             d.pools.back().snat = Snat{SnatType::IpPool, {ip("0.0.0.0")}};
             d.pools.push_back(pool("v6"));
             d.pools.back().snat = Snat{SnatType::IpPool, {ip("2001:db8::1")}};
         },
         {"pools[0].snat: DISABLED is not supported (out of scope)",
          "pools[0].snat: ip_addresses is only valid with IP_POOL",
          "pools[1].snat: snat address must be IPv4 for fast_udp pools",
          "pools[3].snat: ip_addresses is only valid with IP_POOL", "pools[4].snat: IP_POOL requires exactly one address",
          "pools[5].snat: snat address must be a unicast address"}},
        {"members",
         [](LbData& d) {
             web(d).members = {{ip("10.0.1.1"), 0, 0},       {ip("10.0.1.1"), 80, 257}, {ip("10.0.1.1"), 81, 256},
                               {ip("2001:db8::1"), 80, 1},  {ip("2001:db8::1"), 80, 1}, {ip("10.0.1.1"), 80, 1}};
         },
         {"pools[0].members[0].port: must be > 0", "pools[0].members[0].weight: must be in 1..=256",
          "pools[0].members[1].weight: must be in 1..=256", "pools[0].members[4]: duplicate member 2001:db8::1:80",
          "pools[0].members[5]: duplicate member 10.0.1.1:80"}},
        {"udp pools",
         [](LbData& d) {
             dns(d).algorithm = PoolAlgorithm::LeastConnection;
             dns(d).members = {{ip("10.0.2.1"), 53, 2, true}, {ip("2001:db8::2"), 5353}};
             d.virtual_servers.push_back(server("dns2", "192.0.2.4", ProfileType::FastUdp, "dns"));
         },
         {"pools[1].members[0].weight: weight is not supported for fast_udp pools",
          "pools[1].members[0].backup: backup is not supported for fast_udp pools",
          "pools[1].members[1].ip: IPv6 is not supported for fast_udp (E1-12)",
          "pools[1].algorithm: LEAST_CONNECTION is not supported for fast_udp pools (ROUND_ROBIN, IP_HASH only)",
          "pools[1].members: members of a fast_udp pool must share one port",
          "pools[1]: fast_udp pool must be referenced by exactly one enabled virtual server"}},
        {"udp table names",
         [](LbData& d) {
             for (std::string id : {std::string("a-b"), std::string("a.b"), std::string("a_b"), std::string(24, 'x'), std::string(25, 'y')}) {
                 d.pools.push_back(pool(id, {{ip("10.0.3.1"), 53}}));
                 d.virtual_servers.push_back(server("vs" + id, "192.0.2.8", ProfileType::FastUdp, id));
                 d.virtual_servers.back().enabled = false;
             }
         },
         {"pools: pool ids collide in the pf table name: a-b, a.b", "pools: pool ids collide in the pf table name: a.b, a_b",
          "pools[7].id: pool id is too long for a fast_udp pool (max 24 chars)"}},
        {"udp monitors",
         [](LbData& d) {
             web(d).monitor = monitor(MonitorType::Udp);
             web(d).monitor->receive = "";
             dns(d).monitor = monitor(MonitorType::Tcp);
             dns(d).monitor->send = std::string(9217, 's');
             dns(d).monitor->receive = std::string(2049, 'r');
         },
         {"pools[0].monitor.type: UDP monitor requires a fast_udp virtual server",
          "pools[0].monitor.send: send is required for UDP monitors",
          "pools[0].monitor.receive: receive must not be empty",
          "pools[1].monitor.type: TCP monitor is not supported for fast_udp pools (UDP only)",
          "pools[1].monitor.send: send is only valid for UDP monitors",
          "pools[1].monitor.receive: receive is only valid for UDP monitors",
          "pools[1].monitor.send: send is too long (max 9216 bytes)",
          "pools[1].monitor.receive: receive is too long (max 2048 bytes)"}},
        {"monitor numbers",
         [](LbData& d) {
             web(d).monitor = monitor(MonitorType::Icmp);
             web(d).monitor->interval = 0;
             web(d).monitor->fall = 0;
             web(d).monitor->port = 0;
             web(d).monitor->max_fails = 0;
             web(d).monitor->url = "/";
             web(d).monitor->expect_status = std::vector<std::uint32_t>{};
         },
         {"pools[0].monitor.interval: must be > 0", "pools[0].monitor.fall: must be > 0",
          "pools[0].monitor.port: must be > 0", "pools[0].monitor.max_fails: must be > 0",
          "pools[0].monitor.max_fails: passive observation requires an active TCP/HTTP/HTTPS monitor",
          "pools[0].monitor.url: only valid for HTTP/HTTPS", "pools[0].monitor.expect_status: only valid for HTTP/HTTPS"}},
        {"http monitors",
         [](LbData& d) {
             web(d).monitor = monitor(MonitorType::Http);
             web(d).monitor->method = "get";
             web(d).monitor->url = "health";
             web(d).monitor->expect_status = std::vector<std::uint32_t>{200, 99, 600};
             d.pools.push_back(pool("empty-status"));
             d.pools.back().monitor = monitor(MonitorType::Https);
             d.pools.back().monitor->expect_status = std::vector<std::uint32_t>{};
             d.pools.back().monitor->method = "OPTIONS";
             d.pools.back().monitor->url = "/health?full=1";
         },
         {"pools[0].monitor.method: unsupported method 'get'", "pools[0].monitor.url: invalid url 'health'",
          "pools[0].monitor.expect_status: invalid status 99", "pools[0].monitor.expect_status: invalid status 600",
          "pools[3].monitor.expect_status: must not be empty"}},
    });
}

// A check path must stay one argument of the health-check line.
TEST(ValidateLb, MonitorUrlsThatWouldSplitTheCheckLineAreRefused) {
    for (std::string url : {"/a b", "/a\tb", "/a\xC2\xA0" "b", "/a\xC2\x85", "/a\x7f", "/a\"b", "/a'b", "/a\\b",
                            "/a#frag", ""}) {
        LbData d = base();
        d.pools[0].monitor = monitor(MonitorType::Http);
        d.pools[0].monitor->url = url;
        EXPECT_EQ(validate_lb_data(d), fmt::format("pools[0].monitor.url: invalid url '{}'", url)) << url;
    }
    LbData d = base();
    d.pools[0].monitor = monitor(MonitorType::Http);
    d.pools[0].monitor->url = "/caf\xC3\xA9/%20?x=1&y=[2]";
    EXPECT_EQ(validate_lb_data(d), std::nullopt);
}

TEST(ValidateLb, ProfileUseAndTableNames) {
    LbData d = base();
    d.pools.push_back(pool("unnamed"));
    d.pools.push_back(pool("web"));  // a repeated id is one key
    tcp(d).rules = {rule(RulePhase::Transport, {}, {select("dns"), select("nope")})};
    const auto use = map_pool_profiles(d);
    EXPECT_EQ(use, (ProfileUseMap{{"dns", 4}, {"tcp", 1}, {"unnamed", 0}, {"web", 2}}));
    EXPECT_TRUE(find_pool_reference(tcp(d), "dns"));
    EXPECT_FALSE(find_pool_reference(tcp(d), "unnamed"));
    EXPECT_EQ(udp_table_name("a-b.c:d_e/f"), "lb_udp_a_b_c_d_e/f");
}

}  // namespace
}  // namespace zelkor::lb
