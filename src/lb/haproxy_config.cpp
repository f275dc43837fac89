/*
 * Builds the haproxy.cfg text for a load-balancer configuration: a global and defaults section,
 * then a frontend for each enabled FastTcp or Http virtual server, then a backend for each pool
 * not used only by FastUdp. A private Writer appends every line to one string buffer, and
 * render_haproxy_config drives it in that order before taking the buffer. Frontends first declare
 * all rule matches as ACLs named r{rule}_c{match}, then emit actions that refer to them through
 * join_acl_conditions. The public helpers are shared with code that names servers or counts the
 * words of a line.
 */
#include "lb/haproxy_config.hpp"

#include <iterator>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "lb/certs.hpp"
#include "lb/udp.hpp"
#include "utils/text.hpp"

namespace zelkor::lb {

namespace {

// hard-stop-after bounds how long processes of a previous configuration may keep serving after a
// reload.
constexpr std::uint32_t kHardStopAfterSecs = 1800;
constexpr std::uint32_t kTimeoutConnectSecs = 5;
constexpr std::uint32_t kDefaultTimeoutSecs = 1800;
constexpr std::uint32_t kFastTcpClientTimeoutSecs = 1800;
constexpr std::uint32_t kHttpClientTimeoutSecs = 15;
// Long enough for a ClientHello; haproxy waits this long for the SNI at most.
constexpr std::uint32_t kInspectDelaySecs = kTimeoutConnectSecs;
constexpr std::string_view kStickTableSize = "1m";
constexpr std::uint32_t kStickExpireSecs = 300;

// A pool's use value from map_pool_profiles is compared with a profile enumerator plus one: an
// Http-only pool gets "mode http" in its backend, and a FastUdp-only pool gets no backend at all.
constexpr std::uint8_t kUsedByHttpOnly = static_cast<std::uint8_t>(static_cast<int>(ProfileType::Http) + 1);
constexpr std::uint8_t kUsedByUdpOnly = static_cast<std::uint8_t>(static_cast<int>(ProfileType::FastUdp) + 1);

// The weighted and unweighted variants give the same balance keyword; weights reach haproxy only
// through the server lines, when is_weighted holds. The return after the switch covers values
// outside the enumerators.
std::string_view algorithm_text(PoolAlgorithm a) {
    switch (a) {
        case PoolAlgorithm::RoundRobin:
        case PoolAlgorithm::WeightedRoundRobin: return "roundrobin";
        case PoolAlgorithm::LeastConnection:
        case PoolAlgorithm::WeightedLeastConnection: return "leastconn";
        case PoolAlgorithm::IpHash: return "source";
    }
    return "roundrobin";
}

// Any version other than Tls1_3 sets TLSv1.2 as the minimum.
std::string_view tls_text(TlsVersion v) { return v == TlsVersion::Tls1_3 ? "TLSv1.3" : "TLSv1.2"; }

std::string_view op_text(MatchOp op) {
    switch (op) {
        case MatchOp::Equals: return "str";
        case MatchOp::StartsWith: return "beg";
        case MatchOp::EndsWith: return "end";
        case MatchOp::Contains: return "sub";
        case MatchOp::Regex: return "reg";
    }
    return "str";
}

// A Header match in the ResponseRewrite phase reads the response header through the "res." prefix.
// A missing name gives empty parentheses. Method matches never get here, since acl() handles them
// first.
std::string fetch_text(const Match& m, RulePhase phase) {
    switch (m.type) {
        case MatchType::Header:
            return fmt::format("{}hdr({})", phase == RulePhase::ResponseRewrite ? "res." : "", m.name.value_or(""));
        case MatchType::Path: return "path";
        case MatchType::Cookie: return fmt::format("req.cook({})", m.name.value_or(""));
        case MatchType::Sni: return "req_ssl_sni";
        case MatchType::Method: break;
    }
    return "method";
}

bool is_weighted(PoolAlgorithm a) {
    return a == PoolAlgorithm::WeightedRoundRobin || a == PoolAlgorithm::WeightedLeastConnection;
}

// Decides both which virtual servers get a frontend and which ones may set a backend's persistence
// and server TLS.
bool served_by_haproxy(const VirtualServer& vs) {
    return vs.enabled && (vs.profile.type == ProfileType::FastTcp || vs.profile.type == ProfileType::Http);
}

// IPv6 addresses are bracketed so that the port's colon cannot be read as part of the address.
std::string socket_address(const IpAddress& ip, std::uint16_t port) {
    if (ip.v6) return fmt::format("[{}]:{}", ip.to_string(), port);
    return fmt::format("{}:{}", ip.to_string(), port);
}

// Accumulates the configuration in out_. cert_base_dir_ is a view, so the directory text must
// outlive the Writer.
class Writer {
public:
    explicit Writer(std::string_view cert_base_dir) : cert_base_dir_(cert_base_dir) {}

    // Braces meant literally must be doubled in the format, as in "{{ ssl_fc }}".
    template <class... A>
    void line(fmt::format_string<A...> f, A&&... args) {
        fmt::format_to(std::back_inserter(out_), f, std::forward<A>(args)...);
        out_.push_back('\n');
    }

    void global_and_defaults() {
        line("global");
        line("    daemon");
        line("    uid 0");
        line("    chroot /");
        line("    pidfile {}", kHaproxyPidFile);
        line("    stats socket {} mode 600 level admin", kHaproxySocket);
        line("    hard-stop-after {}s", kHardStopAfterSecs);
        line("");
        line("defaults");
        line("    mode tcp");
        line("    timeout connect {}s", kTimeoutConnectSecs);
        line("    timeout client {}s", kDefaultTimeoutSecs);
        line("    timeout server {}s", kDefaultTimeoutSecs);
    }

    void frontend(const VirtualServer& vs) {
        const bool http = vs.profile.type == ProfileType::Http;
        line("");
        line("frontend {}", vs.id);
        if (http) line("    mode http");

        std::string tls;
        // A crt-list is used once any SNI certificate exists; otherwise the default certificate
        // alone is bound.
        if (vs.ssl) {
            const std::string cert =
                vs.ssl->sni_certificates.empty()
                    ? fmt::format("crt {}", lb_cert_path(cert_base_dir_, vs.ssl->default_certificate))
                    : fmt::format("crt-list {}", crt_list_path(cert_base_dir_, vs.id));
            tls = fmt::format(" ssl {} ssl-min-ver {}", cert, tls_text(vs.ssl->min_version));
        }
        // Ports that fail to parse are skipped silently, and every bind line carries the same TLS
        // suffix.
        for (const auto& text : vs.ports) {
            if (const auto port = parse_port(text)) line("    bind {}{}", socket_address(vs.ip_address, *port), tls);
        }
        if (vs.max_concurrent_connections) line("    maxconn {}", *vs.max_concurrent_connections);
        // Without a profile idle timeout, Http frontends wait 15s on the client and FastTcp ones
        // 1800s.
        line("    timeout client {}s",
             vs.profile.idle_timeout.value_or(http ? kHttpClientTimeoutSecs : kFastTcpClientTimeoutSecs));
        if (vs.profile.x_forwarded_for) {
            // Insert adds the header through option forwardfor; any other mode overwrites it with
            // the client source address. X-Forwarded-Proto is set whenever either mode is
            // configured.
            if (*vs.profile.x_forwarded_for == XForwardedFor::Insert) line("    option forwardfor");
            else line("    http-request set-header X-Forwarded-For %[src]");
            line("    http-request set-header X-Forwarded-Proto {}", vs.ssl ? "https" : "http");
        }
        if (vs.profile.http_redirect_to_https) line("    http-request redirect scheme https code 301 unless {{ ssl_fc }}");

        bool transport = false;
        // Every ACL is declared before any action line uses it. The rule's index in vs.rules names
        // it, so the names match across phases.
        for (std::size_t i = 0; i < vs.rules.size(); ++i) {
            const L7Rule& rule = vs.rules[i];
            transport = transport || rule.phase == RulePhase::Transport;
            for (std::size_t j = 0; j < rule.match.size(); ++j) acl(i, j, rule.match[j], rule.phase);
        }
        // Transport rules match on req_ssl_sni, which needs the ClientHello buffered. haproxy
        // waits up to kInspectDelaySecs and accepts the connection as soon as a hello message is
        // seen.
        if (transport) {
            line("    tcp-request inspect-delay {}s", kInspectDelaySecs);
            line("    tcp-request content accept if {{ req_ssl_hello_type 1 }}");
        }
        // Request actions go out phase by phase, Access, then RequestRewrite, then Forwarding,
        // whatever the rules' order in the list. Within a phase, list order holds.
        for (const RulePhase phase : {RulePhase::Access, RulePhase::RequestRewrite, RulePhase::Forwarding}) {
            for (std::size_t i = 0; i < vs.rules.size(); ++i) {
                if (vs.rules[i].phase == phase) request_actions(i, vs.rules[i]);
            }
        }
        // Pool selection comes from both Forwarding and Transport rules. A rule without matches
        // yields an unconditional use_backend. default_backend, written last, covers traffic that
        // no condition selects.
        for (std::size_t i = 0; i < vs.rules.size(); ++i) {
            const L7Rule& rule = vs.rules[i];
            if (rule.phase != RulePhase::Forwarding && rule.phase != RulePhase::Transport) continue;
            for (const Action& a : rule.action) {
                if (a.type == ActionType::SelectPool && a.pool) {
                    line("    use_backend {}{}", *a.pool, join_acl_conditions(i, rule));
                }
            }
        }
        for (std::size_t i = 0; i < vs.rules.size(); ++i) {
            const L7Rule& rule = vs.rules[i];
            if (rule.phase != RulePhase::ResponseRewrite) continue;
            const std::string cond = join_acl_conditions(i, rule);
            for (const Action& a : rule.action) {
                if (a.type == ActionType::ResponseHeaderRewrite) {
                    line("    http-response set-header {} {}{}", a.name.value_or(""),
                         quote_haproxy_value(a.value.value_or("")), cond);
                } else if (a.type == ActionType::ResponseHeaderDelete) {
                    line("    http-response del-header {}{}", a.name.value_or(""), cond);
                }
            }
        }
        line("    default_backend {}", vs.pool);
    }

    // `use` is 0 for a pool no virtual server refers to; such a pool still gets a backend, in tcp
    // mode.
    void backend(const LbData& data, const Pool& pool, std::uint8_t use) {
        line("");
        line("backend {}", pool.id);
        if (use == kUsedByHttpOnly) line("    mode http");
        line("    balance {}", algorithm_text(pool.algorithm));

        const VirtualServer* persistence_from = nullptr;
        const VirtualServer* tls_from = nullptr;
        // Only the first referring virtual server, in list order, that has persistence sets this
        // backend's persistence. Likewise only the first Http one with end-to-end SSL sets the TLS
        // towards the servers.
        for (const auto& vs : data.virtual_servers) {
            if (!served_by_haproxy(vs) || !find_pool_reference(vs, pool.id)) continue;
            if (!persistence_from && vs.persistence) persistence_from = &vs;
            if (!tls_from && vs.profile.type == ProfileType::Http && vs.ssl && vs.ssl->mode == SslMode::EndToEnd) {
                tls_from = &vs;
            }
        }
        bool cookie = false;
        if (persistence_from) {
            const Persistence& p = *persistence_from->persistence;
            if (p.type == PersistenceType::Cookie) {
                cookie = true;
                line("    cookie {} insert indirect nocache{}", p.cookie_name.value_or(""),
                     p.timeout ? fmt::format(" maxidle {}s", *p.timeout) : std::string());
            } else {
                // Without a timeout, source stickiness expires after kStickExpireSecs (300s).
                line("    stick-table type ipv6 size {} expire {}s", kStickTableSize,
                     p.timeout.value_or(kStickExpireSecs));
                line("    stick on src");
            }
        }
        // Only the first SNAT address is used as the source address.
        if (pool.snat && pool.snat->type == SnatType::IpPool && !pool.snat->ip_addresses.empty()) {
            line("    source {}", pool.snat->ip_addresses.front().to_string());
        }
        // ICMP monitors are not rendered, so such pools get no timeout check, no default-server
        // line and no check on their servers.
        const Monitor* monitor = pool.monitor && pool.monitor->type != MonitorType::Icmp ? &*pool.monitor : nullptr;
        if (monitor) {
            line("    timeout check {}s", monitor->timeout);
            if (monitor->type == MonitorType::Http || monitor->type == MonitorType::Https) {
                line("    option httpchk {} {}", monitor->method.value_or("GET"), monitor->url.value_or("/"));
                // For example, expect_status {200,204} gives "http-check expect status 200,204";
                // without a list, 200 is expected.
                line("    http-check expect status {}",
                     monitor->expect_status ? fmt::format("{}", fmt::join(*monitor->expect_status, ","))
                                            : std::string("200"));
            }
            line("    default-server inter {}s fall {} rise {}", monitor->interval, monitor->fall, monitor->rise);
        }
        std::optional<ServerSsl> server_tls;
        // Missing server_ssl settings become a default-constructed ServerSsl, so TLS to the
        // servers is still on.
        if (tls_from) server_tls = tls_from->ssl->server_ssl.value_or(ServerSsl{});

        for (const Member& m : pool.members) {
            const std::string name = server_name(m.ip, m.port);
            std::string s = fmt::format("server {} {}", name, socket_address(m.ip, m.port));
            if (cookie) fmt::format_to(std::back_inserter(s), " cookie {}", name);
            // Graceful members keep their server line with weight 0, even in unweighted pools, so
            // balancing gives them no new connections.
            if (m.admin_state == AdminState::GracefulDisabled) s += " weight 0";
            else if (is_weighted(pool.algorithm)) fmt::format_to(std::back_inserter(s), " weight {}", m.weight);
            if (m.backup) s += " backup";
            if (m.admin_state == AdminState::Disabled) s += " disabled";
            // Fixed SNI needs a name as well. Fixed without a name falls through to "no-sni-auto
            // no-check-sni-auto".
            const bool fixed_sni = server_tls && server_tls->sni == SniMode::Fixed && server_tls->sni_name;
            if (server_tls) {
                s += " ssl";
                if (server_tls->verify == VerifyMode::Required && server_tls->ca_certificate) {
                    fmt::format_to(std::back_inserter(s), " verify required ca-file {}",
                                   lb_cert_path(cert_base_dir_, *server_tls->ca_certificate));
                } else {
                    s += " verify none";
                }
                if (server_tls->sni == SniMode::ClientHost) s += " sni req.hdr(host),field(1,:)";
                else if (fixed_sni) fmt::format_to(std::back_inserter(s), " sni str({})", *server_tls->sni_name);
                else s += " no-sni-auto no-check-sni-auto";
            }
            if (monitor) {
                if (monitor->port) fmt::format_to(std::back_inserter(s), " port {}", *monitor->port);
                s += " check";
                // Checks use TLS whenever traffic does. An Https monitor on plain-text servers
                // checks over TLS without verification.
                if (server_tls) {
                    s += " check-ssl";
                    if (fixed_sni) fmt::format_to(std::back_inserter(s), " check-sni {}", *server_tls->sni_name);
                } else if (monitor->type == MonitorType::Https) {
                    s += " check-ssl verify none";
                }
            }
            line("    {}", s);
        }
    }

    std::string take() { return std::move(out_); }

private:
    // Uses the same r{i}_c{j} name as acl_name but without the "!"; inversion is applied where the
    // ACL is used. Method ACLs take the bare value, with no -m, -i or quotes.
    void acl(std::size_t i, std::size_t j, const Match& m, RulePhase phase) {
        if (m.type == MatchType::Method) {
            line("    acl r{}_c{} method {}", i, j, m.value);
            return;
        }
        // Only the quotes: a '%' in a pattern means nothing to haproxy.
        line("    acl r{}_c{} {} -m {}{} -- '{}'", i, j, fetch_text(m, phase), op_text(m.op),
             m.case_sensitive ? "" : " -i", m.value);
    }

    // Pool selection and response actions are skipped here, because frontend() writes them in
    // their own passes. A Redirect defaults to code 301 and a Reject to status 403.
    void request_actions(std::size_t i, const L7Rule& rule) {
        const std::string cond = join_acl_conditions(i, rule);
        for (const Action& a : rule.action) {
            switch (a.type) {
                case ActionType::Redirect:
                    line("    http-request redirect code {} location {}{}", a.status.value_or(301),
                         quote_haproxy_value(a.location.value_or("")), cond);
                    break;
                case ActionType::Reject: line("    http-request deny deny_status {}{}", a.status.value_or(403), cond); break;
                case ActionType::Drop: line("    http-request silent-drop{}", cond); break;
                case ActionType::HeaderRewrite:
                    line("    http-request set-header {} {}{}", a.name.value_or(""),
                         quote_haproxy_value(a.value.value_or("")), cond);
                    break;
                case ActionType::HeaderDelete: line("    http-request del-header {}{}", a.name.value_or(""), cond); break;
                case ActionType::SelectPool:
                case ActionType::ResponseHeaderRewrite:
                case ActionType::ResponseHeaderDelete: break;
            }
        }
    }

    std::string_view cert_base_dir_;
    std::string out_;
};

}  // namespace

std::string server_name(const IpAddress& ip, std::uint16_t port) {
    std::string addr = ip.to_string();
    for (char& c : addr) {
        if (c == '.' || c == ':') c = '_';
    }
    return fmt::format("s_{}_{}", addr, port);
}

// For example, 50% becomes '50%%', so haproxy's log-format reading yields the literal text.
std::string quote_haproxy_value(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '%') out.push_back('%');
        out.push_back(c);
    }
    out.push_back('\'');
    return out;
}

std::string acl_name(std::size_t rule_index, std::size_t match_index, const Match& match) {
    return fmt::format("{}r{}_c{}", match.inverse ? "!" : "", rule_index, match_index);
}

// Any joins the names with " || "; every other strategy joins them with spaces, which haproxy
// reads as AND. For example, two matches on rule 2, the second inverse, under All, give " if r2_c0
// !r2_c1".
std::string join_acl_conditions(std::size_t rule_index, const L7Rule& rule) {
    if (rule.match.empty()) return {};
    std::string out = " if ";
    const std::string_view sep = rule.match_strategy == MatchStrategy::Any ? " || " : " ";
    for (std::size_t j = 0; j < rule.match.size(); ++j) {
        if (j > 0) out += sep;
        out += acl_name(rule_index, j, rule.match[j]);
    }
    return out;
}

// The counts match the lines that frontend() and request_actions() write, with a quoted value
// counted as one word. The fallback of 7 is the largest count.
std::size_t action_words_before_conditions(ActionType type) {
    switch (type) {
        case ActionType::SelectPool: return 3;             // use_backend POOL if
        case ActionType::Redirect: return 7;               // http-request redirect code N location 'L' if
        case ActionType::Reject: return 5;                 // http-request deny deny_status N if
        case ActionType::Drop: return 3;                   // http-request silent-drop if
        case ActionType::HeaderRewrite:                    // http-request set-header NAME 'V' if
        case ActionType::ResponseHeaderRewrite: return 5;  // http-response set-header NAME 'V' if
        case ActionType::HeaderDelete:                     // http-request del-header NAME if
        case ActionType::ResponseHeaderDelete: return 4;   // http-response del-header NAME if
    }
    return 7;
}

// Frontends are written before backends. Pools missing from the use map get 0 and so still get a
// backend.
std::string render_haproxy_config(const LbData& data, std::string_view cert_base_dir) {
    Writer w(cert_base_dir);
    w.global_and_defaults();
    for (const auto& vs : data.virtual_servers) {
        if (served_by_haproxy(vs)) w.frontend(vs);
    }
    const ProfileUseMap use = map_pool_profiles(data);
    for (const auto& pool : data.pools) {
        const auto it = use.find(pool.id);
        const std::uint8_t u = it == use.end() ? 0 : it->second;
        if (u != kUsedByUdpOnly) w.backend(data, pool, u);
    }
    return w.take();
}

}  // namespace zelkor::lb
