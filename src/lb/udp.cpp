/*
 * Turns an LbData into the UDP services pf balances and into the full rule text of the anchor.
 * udp_targets pairs each pool with the first enabled fast_udp virtual server naming it and gathers
 * its table, ports, timeout, probe port and SNAT source. render_lb_anchor_rules walks those
 * targets four times, writing tables, then nat, then rdr, then pass rules, and appends the TCP
 * pass rules sorted and deduplicated through a set. Targets point into the LbData, which must
 * outlive them.
 */
#include "lb/udp.hpp"

#include <iterator>
#include <set>

#include <fmt/format.h>

#include "utils/text.hpp"

namespace zelkor::lb {

namespace {

// Automap uses the virtual server's own address; an IP pool uses only its first address, and an
// empty pool list gives no source, so that target gets no nat rules.
std::optional<IpAddress> snat_source(const Pool& pool, const VirtualServer& vs) {
    if (!pool.snat) return std::nullopt;
    switch (pool.snat->type) {
        case SnatType::Automap: return vs.ip_address;
        case SnatType::IpPool:
            if (pool.snat->ip_addresses.empty()) return std::nullopt;
            return pool.snat->ip_addresses.front();
        case SnatType::Disabled: return std::nullopt;
    }
    return std::nullopt;
}

const VirtualServer* udp_server_of(const LbData& data, const Pool& pool) {
    for (const auto& vs : data.virtual_servers) {
        if (vs.enabled && vs.profile.type == ProfileType::FastUdp && vs.pool == pool.id) return &vs;
    }
    return nullptr;
}

// Entries parse_port rejects are dropped and the rest keep their order; duplicates are not
// removed.
std::vector<std::uint16_t> valid_ports(const VirtualServer& vs) {
    std::vector<std::uint16_t> ports;
    for (const auto& text : vs.ports) {
        if (const auto port = parse_port(text)) ports.push_back(*port);
    }
    return ports;
}

// Appends one formatted rule and its newline; callers double braces, as in "{{ {} }}", to print
// literal ones.
template <class... A>
void line(std::string& out, fmt::format_string<A...> f, A&&... args) {
    fmt::format_to(std::back_inserter(out), f, std::forward<A>(args)...);
    out.push_back('\n');
}

}  // namespace

// The bound 65535 goes to utils::parse_unsigned and zero is refused here, so "0" gives nothing
// while "443" gives 443.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    const auto v = utils::parse_unsigned(text, 65535);
    if (!v || *v == 0) return std::nullopt;
    return static_cast<std::uint16_t>(*v);
}

std::vector<UdpTarget> udp_targets(const LbData& data) {
    std::vector<UdpTarget> targets;
    if (!data.enabled) return targets;
    for (const auto& pool : data.pools) {
        const VirtualServer* vs = udp_server_of(data, pool);
        // No target for a pool without a matching server or without members; one without a valid
        // port is skipped below.
        if (vs == nullptr || pool.members.empty()) continue;
        auto ports = valid_ports(*vs);
        if (ports.empty()) continue;
        UdpTarget t;
        t.table = udp_table_name(pool.id);
        t.ports = std::move(ports);
        t.max_connections = vs->max_concurrent_connections;
        t.pool = &pool;
        t.monitor = pool.monitor ? &*pool.monitor : nullptr;
        t.idle_timeout = vs->profile.idle_timeout.value_or(kDefaultUdpIdleTimeout);
        // Only the first member's port is read; every rule of the target uses it for all members.
        t.member_port = pool.members.front().port;
        // The monitor's own port when it has one, else the member port: with members on 53 and a
        // monitor port of 5353, each member gets an extra pass-out rule for 5353.
        t.probe_port = pool.monitor && pool.monitor->port ? *pool.monitor->port : t.member_port;
        t.vip = vs->ip_address;
        t.sticky = pool.algorithm == PoolAlgorithm::IpHash;
        t.source = snat_source(pool, *vs);
        targets.push_back(std::move(t));
    }
    return targets;
}

std::string render_lb_anchor_rules(const LbData& data) {
    const auto targets = udp_targets(data);
    std::string out;

    for (const auto& t : targets) {
        std::string enabled;
        for (const auto& m : t.pool->members) {
            if (m.admin_state != AdminState::Enabled) continue;
            if (!enabled.empty()) enabled += ", ";
            enabled += m.ip.to_string();
        }
        // A table with no enabled member is still declared, so the rdr rule naming it still loads;
        // disabled members stay out of the table but keep their nat and pass rules.
        if (enabled.empty()) {
            line(out, "table <{}> persist counters", t.table);
        } else {
            line(out, "table <{}> persist counters {{ {} }}", t.table, enabled);
        }
    }
    for (const auto& t : targets) {
        if (!t.source) continue;
        const std::string source = t.source->to_string();
        for (const auto& m : t.pool->members) {
            line(out, "nat inet proto udp from any to {} port {} tagged {} -> {}", m.ip.to_string(), t.member_port,
                 t.table, source);
        }
    }
    for (const auto& t : targets) {
        const std::string vip = t.vip.to_string();
        for (const auto port : t.ports) {
            line(out, "rdr inet proto udp from any to {} port {} tag {} -> <{}> port {} round-robin{}", vip, port,
                 t.table, t.table, t.member_port, t.sticky ? " sticky-address" : "");
        }
    }
    // One idle timeout fills all three UDP states, e.g. 300 gives "udp.first 300, udp.single 300,
    // udp.multiple 300"; the connection limit is added to the inbound rule only.
    for (const auto& t : targets) {
        const std::string options = fmt::format("udp.first {0}, udp.single {0}, udp.multiple {0}", t.idle_timeout);
        const std::string inbound =
            t.max_connections ? fmt::format("max {}, {}", *t.max_connections, options) : options;
        line(out, "pass in inet proto udp from any to <{0}> port {1} tagged {0} keep state ({2})", t.table,
             t.member_port, inbound);
        for (const auto& m : t.pool->members) {
            const std::string addr = m.ip.to_string();
            line(out, "pass out inet proto udp from any to {} port {} keep state ({})", addr, t.member_port, options);
            if (t.probe_port != t.member_port) {
                line(out, "pass out inet proto udp from any to {} port {} keep state ({})", addr, t.probe_port,
                     options);
            }
        }
    }

    // The set sorts in byte order and merges repeats, so two servers on the same address and port
    // yield one line and the text does not depend on configuration order.
    std::set<std::string> sorted;
    {
        for (const auto& vs : data.virtual_servers) {
            // fast_udp servers are balanced by the pf rules above; only the other enabled servers
            // get TCP pass-in rules.
            if (!vs.enabled || vs.profile.type == ProfileType::FastUdp) continue;
            const std::string addr = vs.ip_address.to_string();
            for (const auto port : valid_ports(vs)) sorted.insert(fmt::format("pass in proto tcp from any to {} port {}", addr, port));
        }
        const auto uses = map_pool_profiles(data);
        for (const auto& pool : data.pools) {
            const auto use = uses.find(pool.id);
            if (use != uses.end() && use->second == 3) continue;
            for (const auto& m : pool.members) {
                const std::string addr = m.ip.to_string();
                sorted.insert(fmt::format("pass out proto tcp from any to {} port {}", addr, m.port));
                if (!pool.monitor) continue;
                // An ICMP monitor opens ICMP of the member's address family; any other monitor
                // adds a rule only when it names a port.
                if (pool.monitor->type == MonitorType::Icmp) {
                    sorted.insert(m.ip.v6 ? fmt::format("pass out inet6 proto ipv6-icmp from any to {}", addr)
                                          : fmt::format("pass out proto icmp from any to {}", addr));
                } else if (pool.monitor->port) {
                    sorted.insert(fmt::format("pass out proto tcp from any to {} port {}", addr, *pool.monitor->port));
                }
            }
        }
    }
    for (const auto& s : sorted) {
        out += s;
        out.push_back('\n');
    }
    return out;
}

}  // namespace zelkor::lb
