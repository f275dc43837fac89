// haproxy.cfg from load-balancer configurations: golden texts for a table of configurations,
// each also put through the real haproxy's own check, and the small naming helpers.

#include "lb/haproxy_config.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "../support/lb_builders.hpp"
#include "../support/temp_dir.hpp"
#include "utils/command.hpp"

namespace zelkor::lb {
namespace {

constexpr const char* kHaproxy = "/usr/sbin/haproxy";
constexpr const char* kOpenssl = "/usr/bin/openssl";

using builders::ip;
using builders::member;
using builders::pool;
using builders::server;

Match match(MatchType type, std::optional<std::string> name, std::string value) {
    Match m;
    m.type = type;
    m.name = std::move(name);
    m.value = std::move(value);
    return m;
}

Action action(ActionType type) {
    Action a;
    a.type = type;
    return a;
}
Action select_pool(std::string id) {
    Action a = action(ActionType::SelectPool);
    a.pool = std::move(id);
    return a;
}
Action header(ActionType type, std::string name, std::optional<std::string> value = std::nullopt) {
    Action a = action(type);
    a.name = std::move(name);
    a.value = std::move(value);
    return a;
}

Monitor monitor(MonitorType type) {
    Monitor m;
    m.type = type;
    return m;
}

Certificate certificate(std::string id, bool with_key) {
    Certificate c{std::move(id), "-----BEGIN CERTIFICATE-----\n", std::nullopt};
    if (with_key) c.private_key = "-----BEGIN PRIVATE KEY-----\n";
    return c;
}

const std::string kHead = R"(global
    daemon
    uid 0
    chroot /
    pidfile /var/run/haproxy.pid
    stats socket /var/run/haproxy.sock mode 600 level admin
    hard-stop-after 1800s

defaults
    mode tcp
    timeout connect 5s
    timeout client 1800s
    timeout server 1800s
)";

struct Golden {
    std::string name;
    std::function<LbData()> build;
    std::string text;  // after the global and defaults sections
};

const std::vector<Golden>& goldens() {
    static const std::vector<Golden> table = {
        {"empty", [] { return LbData{}; }, ""},

        // IPv6 bind, port texts that are no port, a UDP service and its pool left to pf, an unused
        // pool, source-IP stickiness with the default expiry, SNAT and a TCP monitor on its own port.
        {"fast_tcp",
         [] {
             LbData d;
             VirtualServer db = server("db", "fd00::10", ProfileType::FastTcp, "db-pool", {"443", "+8443", "0", "x"});
             db.max_concurrent_connections = 2000;
             db.persistence = Persistence{PersistenceType::SourceIp, std::nullopt, std::nullopt, std::nullopt};
             d.virtual_servers = {db, server("dns", "192.0.2.2", ProfileType::FastUdp, "dns-pool", {"53"})};
             Pool p = pool("db-pool", {member("fd00::1", 5432), member("10.0.0.5", 5432)});
             p.algorithm = PoolAlgorithm::LeastConnection;
             p.snat = Snat{SnatType::IpPool, {ip("192.0.2.99")}};
             Monitor m = monitor(MonitorType::Tcp);
             m.port = 9000;
             p.monitor = m;
             Pool unused = pool("spare", {member("10.0.9.1", 22), member("10.0.9.2", 22)});
             unused.algorithm = PoolAlgorithm::IpHash;
             unused.members[1].admin_state = AdminState::GracefulDisabled;
             unused.snat = Snat{SnatType::Automap, {}};
             d.pools = {pool("dns-pool", {member("10.0.2.1", 53)}), p, unused};
             return d;
         },
         R"(
frontend db
    bind [fd00::10]:443
    bind [fd00::10]:8443
    maxconn 2000
    timeout client 1800s
    default_backend db-pool

backend db-pool
    balance leastconn
    stick-table type ipv6 size 1m expire 300s
    stick on src
    source 192.0.2.99
    timeout check 15s
    default-server inter 5s fall 3 rise 3
    server s_fd00__1_5432 [fd00::1]:5432 port 9000 check
    server s_10_0_0_5_5432 10.0.0.5:5432 port 9000 check

backend spare
    balance source
    server s_10_0_9_1_22 10.0.9.1:22
    server s_10_0_9_2_22 10.0.9.2:22 weight 0
)"},

        // Weights, admin states and backups; cookie stickiness; an HTTP check; a disabled http
        // virtual server that still makes its pool's backend http.
        {"http",
         [] {
             LbData d;
             VirtualServer web = server("web", "192.0.2.1", ProfileType::Http, "web-pool", {"80"});
             web.profile.x_forwarded_for = XForwardedFor::Insert;
             web.profile.http_redirect_to_https = true;
             web.persistence = Persistence{PersistenceType::Cookie, 3600, "SRV", CookieMode::Insert};
             VirtualServer old = server("old", "192.0.2.1", ProfileType::Http, "legacy", {"8080"});
             old.enabled = false;
             d.virtual_servers = {web, old};
             Pool p = pool("web-pool", {member("10.0.0.1", 80), member("10.0.0.2", 80), member("10.0.0.3", 80),
                                        member("10.0.0.4", 80)});
             p.algorithm = PoolAlgorithm::WeightedRoundRobin;
             p.members[0].weight = 2;
             p.members[1].admin_state = AdminState::GracefulDisabled;
             p.members[1].weight = 7;
             p.members[2].admin_state = AdminState::Disabled;
             p.members[2].weight = 5;
             p.members[3].backup = true;
             Monitor m = monitor(MonitorType::Http);
             m.method = "HEAD";
             m.url = "/health";
             m.expect_status = std::vector<std::uint32_t>{200, 204};
             m.interval = 2;
             m.timeout = 4;
             m.rise = 1;
             m.fall = 2;
             p.monitor = m;
             Pool legacy = pool("legacy", {member("10.0.1.1", 80)});
             legacy.monitor = monitor(MonitorType::Http);
             d.pools = {p, legacy};
             return d;
         },
         R"(
frontend web
    mode http
    bind 192.0.2.1:80
    timeout client 15s
    option forwardfor
    http-request set-header X-Forwarded-Proto http
    http-request redirect scheme https code 301 unless { ssl_fc }
    default_backend web-pool

backend web-pool
    mode http
    balance roundrobin
    cookie SRV insert indirect nocache maxidle 3600s
    timeout check 4s
    option httpchk HEAD /health
    http-check expect status 200,204
    default-server inter 2s fall 2 rise 1
    server s_10_0_0_1_80 10.0.0.1:80 cookie s_10_0_0_1_80 weight 2 check
    server s_10_0_0_2_80 10.0.0.2:80 cookie s_10_0_0_2_80 weight 0 check
    server s_10_0_0_3_80 10.0.0.3:80 cookie s_10_0_0_3_80 weight 5 disabled check
    server s_10_0_0_4_80 10.0.0.4:80 cookie s_10_0_0_4_80 weight 1 backup check

backend legacy
    mode http
    balance roundrobin
    timeout check 15s
    option httpchk GET /
    http-check expect status 200
    default-server inter 5s fall 3 rise 3
    server s_10_0_1_1_80 10.0.1.1:80 check
)"},

        // SNI certificates through a crt-list, one certificate alone, and the three kinds of
        // server-side TLS with the checks that go with them.
        {"tls",
         [] {
             LbData d;
             d.certificates = {certificate("site", true), certificate("alt", true), certificate("ca", false)};
             VirtualServer sni = server("sni", "192.0.2.1", ProfileType::Http, "plain-pool", {"443"});
             sni.ssl = SslConfig{SslMode::Termination, "site", {"alt"}, TlsVersion::Tls1_3, std::nullopt};
             sni.profile.x_forwarded_for = XForwardedFor::Replace;
             sni.profile.idle_timeout = 60;
             VirtualServer verified = server("verified", "192.0.2.2", ProfileType::Http, "verified-pool", {"443"});
             verified.ssl = SslConfig{SslMode::EndToEnd, "site", {}, TlsVersion::Tls1_2,
                                      ServerSsl{VerifyMode::Required, "ca", SniMode::Fixed, "app.internal"}};
             VirtualServer relayed = server("relayed", "192.0.2.3", ProfileType::Http, "relayed-pool", {"443"});
             relayed.ssl = SslConfig{SslMode::EndToEnd, "site", {}, TlsVersion::Tls1_2,
                                     ServerSsl{VerifyMode::None, std::nullopt, SniMode::ClientHost, std::nullopt}};
             VirtualServer bare = server("bare", "192.0.2.4", ProfileType::Http, "bare-pool", {"443"});
             bare.ssl = SslConfig{SslMode::EndToEnd, "alt", {}, TlsVersion::Tls1_2, std::nullopt};
             d.virtual_servers = {sni, verified, relayed, bare};
             Pool plain = pool("plain-pool", {member("10.0.0.1", 443)});
             plain.monitor = monitor(MonitorType::Https);
             Pool ver = pool("verified-pool", {member("10.0.1.1", 8443)});
             ver.monitor = monitor(MonitorType::Https);
             Pool rel = pool("relayed-pool", {member("10.0.2.1", 443)});
             rel.monitor = monitor(MonitorType::Tcp);
             Pool b = pool("bare-pool", {member("10.0.3.1", 443)});
             d.pools = {plain, ver, rel, b};
             return d;
         },
         R"(
frontend sni
    mode http
    bind 192.0.2.1:443 ssl crt-list /var/zelkor/lb/crt-list-sni.txt ssl-min-ver TLSv1.3
    timeout client 60s
    http-request set-header X-Forwarded-For %[src]
    http-request set-header X-Forwarded-Proto https
    default_backend plain-pool

frontend verified
    mode http
    bind 192.0.2.2:443 ssl crt /var/zelkor/lb/certs/site.pem ssl-min-ver TLSv1.2
    timeout client 15s
    default_backend verified-pool

frontend relayed
    mode http
    bind 192.0.2.3:443 ssl crt /var/zelkor/lb/certs/site.pem ssl-min-ver TLSv1.2
    timeout client 15s
    default_backend relayed-pool

frontend bare
    mode http
    bind 192.0.2.4:443 ssl crt /var/zelkor/lb/certs/alt.pem ssl-min-ver TLSv1.2
    timeout client 15s
    default_backend bare-pool

backend plain-pool
    mode http
    balance roundrobin
    timeout check 15s
    option httpchk GET /
    http-check expect status 200
    default-server inter 5s fall 3 rise 3
    server s_10_0_0_1_443 10.0.0.1:443 check check-ssl verify none

backend verified-pool
    mode http
    balance roundrobin
    timeout check 15s
    option httpchk GET /
    http-check expect status 200
    default-server inter 5s fall 3 rise 3
    server s_10_0_1_1_8443 10.0.1.1:8443 ssl verify required ca-file /var/zelkor/lb/certs/ca.pem sni str(app.internal) check check-ssl check-sni app.internal

backend relayed-pool
    mode http
    balance roundrobin
    timeout check 15s
    default-server inter 5s fall 3 rise 3
    server s_10_0_2_1_443 10.0.2.1:443 ssl verify none sni req.hdr(host),field(1,:) check check-ssl

backend bare-pool
    mode http
    balance roundrobin
    server s_10_0_3_1_443 10.0.3.1:443 ssl verify none no-sni-auto no-check-sni-auto
)"},

        // Conditions of every kind, the three request phases in their order whatever the list
        // order, pool selection after them, response rewrites last; '%' doubled only where
        // haproxy reads log-format.
        {"l7_rules",
         [] {
             LbData d;
             VirtualServer web = server("web", "192.0.2.1", ProfileType::Http, "web-pool", {"80"});
             L7Rule forward{RulePhase::Forwarding, MatchStrategy::Any, {}, {}};
             forward.match = {match(MatchType::Path, std::nullopt, "/a"), match(MatchType::Header, "X", "v")};
             forward.match[1].inverse = true;
             forward.action = {select_pool("api-pool"), header(ActionType::HeaderRewrite, "X-Route", "api")};
             L7Rule rewrite{RulePhase::RequestRewrite, MatchStrategy::All, {}, {}};
             rewrite.match = {match(MatchType::Cookie, "session", "a%b"), match(MatchType::Path, std::nullopt, "^/v[0-9]+/")};
             rewrite.match[0].case_sensitive = false;
             rewrite.match[0].op = MatchOp::Contains;
             rewrite.match[1].op = MatchOp::Regex;
             rewrite.match[1].inverse = true;
             rewrite.action = {header(ActionType::HeaderRewrite, "X-Rate", "100%"),
                               header(ActionType::HeaderDelete, "X-Debug")};
             L7Rule access{RulePhase::Access, MatchStrategy::Any, {match(MatchType::Method, std::nullopt, "TRACE")},
                           {action(ActionType::Reject)}};
             L7Rule drop{RulePhase::Access, MatchStrategy::Any, {match(MatchType::Path, std::nullopt, "/admin")},
                         {action(ActionType::Drop)}};
             drop.match[0].op = MatchOp::StartsWith;
             Action redirect = action(ActionType::Redirect);
             redirect.location = "https://example.com/%[path]";
             L7Rule moved{RulePhase::Forwarding, MatchStrategy::Any, {match(MatchType::Path, std::nullopt, ".old")},
                          {redirect}};
             moved.match[0].op = MatchOp::EndsWith;
             Action deny = action(ActionType::Reject);
             deny.status = 429;
             L7Rule slow{RulePhase::Access, MatchStrategy::Any, {match(MatchType::Path, std::nullopt, "/slow")}, {deny}};
             L7Rule unconditional{RulePhase::RequestRewrite, MatchStrategy::All, {},
                                  {header(ActionType::HeaderRewrite, "X-Edge", "on")}};
             L7Rule response{RulePhase::ResponseRewrite, MatchStrategy::Any,
                             {match(MatchType::Header, "Server", "nginx")},
                             {header(ActionType::ResponseHeaderRewrite, "Server", "edge"),
                              header(ActionType::ResponseHeaderDelete, "X-Powered-By")}};
             web.rules = {forward, rewrite, access, response, drop, moved, unconditional, slow};
             d.virtual_servers = {web};
             d.pools = {pool("web-pool", {member("10.0.0.1", 80)}), pool("api-pool", {member("10.0.0.2", 80)})};
             return d;
         },
         R"(
frontend web
    mode http
    bind 192.0.2.1:80
    timeout client 15s
    acl r0_c0 path -m str -- '/a'
    acl r0_c1 hdr(X) -m str -- 'v'
    acl r1_c0 req.cook(session) -m sub -i -- 'a%b'
    acl r1_c1 path -m reg -- '^/v[0-9]+/'
    acl r2_c0 method TRACE
    acl r3_c0 res.hdr(Server) -m str -- 'nginx'
    acl r4_c0 path -m beg -- '/admin'
    acl r5_c0 path -m end -- '.old'
    acl r7_c0 path -m str -- '/slow'
    http-request deny deny_status 403 if r2_c0
    http-request silent-drop if r4_c0
    http-request deny deny_status 429 if r7_c0
    http-request set-header X-Rate '100%%' if r1_c0 !r1_c1
    http-request del-header X-Debug if r1_c0 !r1_c1
    http-request set-header X-Edge 'on'
    http-request set-header X-Route 'api' if r0_c0 || !r0_c1
    http-request redirect code 301 location 'https://example.com/%%[path]' if r5_c0
    use_backend api-pool if r0_c0 || !r0_c1
    http-response set-header Server 'edge' if r3_c0
    http-response del-header X-Powered-By if r3_c0
    default_backend web-pool

backend web-pool
    mode http
    balance roundrobin
    server s_10_0_0_1_80 10.0.0.1:80

backend api-pool
    mode http
    balance roundrobin
    server s_10_0_0_2_80 10.0.0.2:80
)"},

        // SNI routing of TLS passed through: one inspect delay for several rules.
        {"transport",
         [] {
             LbData d;
             VirtualServer tls = server("tls", "192.0.2.1", ProfileType::FastTcp, "default-pool", {"443"});
             tls.rules = {L7Rule{RulePhase::Transport, MatchStrategy::Any,
                                 {match(MatchType::Sni, std::nullopt, "a.example.com")}, {select_pool("a-pool")}},
                          L7Rule{RulePhase::Transport, MatchStrategy::Any,
                                 {match(MatchType::Sni, std::nullopt, ".b.example.com")}, {select_pool("b-pool")}}};
             tls.rules[1].match[0].op = MatchOp::EndsWith;
             tls.rules[1].match[0].case_sensitive = false;
             d.virtual_servers = {tls};
             d.pools = {pool("default-pool", {member("10.0.0.1", 443)}), pool("a-pool", {member("10.0.0.2", 443)}),
                        pool("b-pool", {member("10.0.0.3", 443)})};
             return d;
         },
         R"(
frontend tls
    bind 192.0.2.1:443
    timeout client 1800s
    acl r0_c0 req_ssl_sni -m str -- 'a.example.com'
    acl r1_c0 req_ssl_sni -m end -i -- '.b.example.com'
    tcp-request inspect-delay 5s
    tcp-request content accept if { req_ssl_hello_type 1 }
    use_backend a-pool if r0_c0
    use_backend b-pool if r1_c0
    default_backend default-pool

backend default-pool
    balance roundrobin
    server s_10_0_0_1_443 10.0.0.1:443

backend a-pool
    balance roundrobin
    server s_10_0_0_2_443 10.0.0.2:443

backend b-pool
    balance roundrobin
    server s_10_0_0_3_443 10.0.0.3:443
)"},

        // The first virtual server reaching a pool decides its persistence, here one that reaches
        // it only through a rule; an ICMP monitor leaves the checks to the daemon.
        {"persistence_first_wins",
         [] {
             LbData d;
             VirtualServer a = server("a", "192.0.2.1", ProfileType::Http, "front-pool", {"80"});
             a.persistence = Persistence{PersistenceType::SourceIp, 600, std::nullopt, std::nullopt};
             a.rules = {L7Rule{RulePhase::Forwarding, MatchStrategy::Any,
                               {match(MatchType::Path, std::nullopt, "/shared")}, {select_pool("shared")}}};
             VirtualServer b = server("b", "192.0.2.2", ProfileType::Http, "shared", {"80"});
             b.persistence = Persistence{PersistenceType::Cookie, std::nullopt, "SRV", CookieMode::Insert};
             d.virtual_servers = {a, b};
             Pool shared = pool("shared", {member("10.0.0.1", 80), member("10.0.0.2", 80)});
             shared.algorithm = PoolAlgorithm::WeightedLeastConnection;
             shared.monitor = monitor(MonitorType::Icmp);
             d.pools = {pool("front-pool", {}), shared};
             return d;
         },
         R"(
frontend a
    mode http
    bind 192.0.2.1:80
    timeout client 15s
    acl r0_c0 path -m str -- '/shared'
    use_backend shared if r0_c0
    default_backend front-pool

frontend b
    mode http
    bind 192.0.2.2:80
    timeout client 15s
    default_backend shared

backend front-pool
    mode http
    balance roundrobin
    stick-table type ipv6 size 1m expire 600s
    stick on src

backend shared
    mode http
    balance leastconn
    stick-table type ipv6 size 1m expire 600s
    stick on src
    server s_10_0_0_1_80 10.0.0.1:80 weight 1
    server s_10_0_0_2_80 10.0.0.2:80 weight 1
)"},
    };
    return table;
}

// ---- haproxy's own check ----

void run_or_fail(const std::string& program, std::vector<std::string> args) {
    const auto out = utils::run_command_output({program, std::move(args)});
    ASSERT_TRUE(out.has_value()) << utils::display_command_error(out.error());
    ASSERT_EQ(out->code, 0) << out->stdout_text << out->stderr_text;
}

// The certificate files of the goldens, written with the contents and names the certificate
// writer uses, so haproxy judges those too: "site" and "alt" with their keys, "ca" without.
class CertDir {
public:
    CertDir() {
        std::filesystem::create_directories(lb_cert_dir(dir_.path()));
        for (const char* id : {"site", "alt"}) {
            const std::string key = dir_.file(std::string(id) + ".key");
            const std::string crt = dir_.file(std::string(id) + ".crt");
            run_or_fail(kOpenssl, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                   "-nodes", "-days", "2", "-subj", std::string("/CN=") + id + ".example.com",
                                   "-keyout", key, "-out", crt});
            write(Certificate{id, testing::read_file(crt), testing::read_file(key)});
            if (std::string_view(id) == "site") write(Certificate{"ca", testing::read_file(crt), std::nullopt});
        }
        const SslConfig sni{SslMode::Termination, "site", {"alt"}, TlsVersion::Tls1_3, std::nullopt};
        write_file(crt_list_path(dir_.path(), "sni"), crt_list_content(dir_.path(), sni));
    }
    const std::string& path() const { return dir_.path(); }

private:
    void write(const Certificate& cert) { write_file(lb_cert_path(dir_.path(), cert.id), cert_file_content(cert)); }
    static void write_file(const std::string& path, const std::string& content) {
        std::ofstream(path, std::ios::binary) << content;
    }

    testing::TempDir dir_;
};

// Debian's haproxy 2.6 predates the server keywords no-sni-auto and no-check-sni-auto, which
// only turn off newer versions' automatic SNI; they are taken out for this check alone.
std::string without_newer_sni_keywords(std::string text) {
    for (const std::string_view word : {" no-sni-auto", " no-check-sni-auto"}) {
        for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at)) text.erase(at, word.size());
    }
    return text;
}

class HaproxyConfigGolden : public ::testing::TestWithParam<Golden> {
protected:
    static void SetUpTestSuite() {
        if (::access(kHaproxy, X_OK) == 0) certs_ = std::make_unique<CertDir>();
    }
    static void TearDownTestSuite() { certs_.reset(); }
    static inline std::unique_ptr<CertDir> certs_;
};

TEST_P(HaproxyConfigGolden, RendersTheExpectedText) {
    EXPECT_EQ(render_haproxy_config(GetParam().build()), kHead + GetParam().text);
}

TEST_P(HaproxyConfigGolden, PassesHaproxysOwnCheck) {
    if (!certs_) GTEST_SKIP() << kHaproxy << " is missing: install Debian's haproxy to check the goldens";
    const std::string text = render_haproxy_config(GetParam().build(), certs_->path());
    testing::TempDir dir;
    const std::string file = dir.write("haproxy.cfg", without_newer_sni_keywords(text));
    const auto out = utils::run_command_output({kHaproxy, {"-c", "-f", file}});
    ASSERT_TRUE(out.has_value()) << utils::display_command_error(out.error());
    EXPECT_EQ(out->code, 0) << text << "\n" << out->stdout_text << out->stderr_text;
    // A warning means haproxy reads the text other than it says (a rule that can never match).
    EXPECT_EQ(out->stderr_text.find("[WARNING]"), std::string::npos) << text << "\n" << out->stderr_text;
}

INSTANTIATE_TEST_SUITE_P(Configurations, HaproxyConfigGolden, ::testing::ValuesIn(goldens()),
                         [](const auto& info) { return info.param.name; });

// ---- names ----

TEST(ServerName, ReplacesDotsAndColonsOfTheUsualAddressText) {
    const struct {
        std::string_view address;
        std::uint16_t port;
        std::string_view name;
    } cases[] = {
        {"10.0.0.5", 8080, "s_10_0_0_5_8080"},
        {"fd00::1", 80, "s_fd00__1_80"},
        {"2001:DB8:0:0:1:0:0:1", 443, "s_2001_db8__1_0_0_1_443"},
        {"::ffff:192.0.2.1", 1, "s___ffff_192_0_2_1_1"},
    };
    for (const auto& c : cases) EXPECT_EQ(server_name(ip(c.address), c.port), c.name) << c.address;
}

TEST(QuoteHaproxyValue, DoublesPercentAndNothingElse) {
    EXPECT_EQ(quote_haproxy_value(""), "''");
    EXPECT_EQ(quote_haproxy_value("%[src] 100%"), "'%%[src] 100%%'");
    EXPECT_EQ(quote_haproxy_value(R"(a"b\c)"), R"('a"b\c')");
}

TEST(JoinAclConditions, FollowsTheMatchStrategy) {
    L7Rule rule{RulePhase::Forwarding, MatchStrategy::Any, {}, {}};
    EXPECT_EQ(join_acl_conditions(3, rule), "");
    rule.match = {match(MatchType::Path, std::nullopt, "/a"), match(MatchType::Header, "X", "v"),
                  match(MatchType::Path, std::nullopt, "/b")};
    rule.match[1].inverse = true;
    EXPECT_EQ(join_acl_conditions(3, rule), " if r3_c0 || !r3_c1 || r3_c2");
    rule.match_strategy = MatchStrategy::All;
    EXPECT_EQ(join_acl_conditions(3, rule), " if r3_c0 !r3_c1 r3_c2");
}

}  // namespace
}  // namespace zelkor::lb
