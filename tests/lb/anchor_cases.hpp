/*
 * Builds a list of load-balancer configurations, each paired with the whole expected text of its
 * anchor. anchor_cases starts each configuration from a udp_builders helper, changes a few fields,
 * and appends an AnchorCase. Each block is scoped so its `d` can be moved into the list. The four
 * cases cover member admin states, SNAT kinds, port parsing, which pool is chosen, and the sorted
 * TCP lines.
 */
#pragma once
// Configurations with the exact text of their anchor "lb": checked here against the renderer and
// by the stand-in host's pfctl.

#include <string>
#include <vector>

#include "udp_builders.hpp"

namespace zelkor::lb::udp_testing {

// `text` is the complete rule output, each line ending in a newline, compared as one string.
struct AnchorCase {
    std::string name;
    LbData data;
    std::string text;
};

inline std::vector<AnchorCase> anchor_cases() {
    std::vector<AnchorCase> cases;

    {  // Sticky, automap, a probe port of its own, max connections, every admin state.
        LbData d = udp_service("dns-1.a:b", {member("10.0.0.1", 53), member("10.0.0.2", 53, AdminState::Disabled),
                                             member("10.0.0.3", 53, AdminState::GracefulDisabled)});
        // Only 53 and 5353 yield rdr lines, so "+5353" still counts as 5353 while "bogus" and "0"
        // produce no rule. Both rdr lines send traffic to member port 53.
        d.virtual_servers[0].ports = {"53", "+5353", "bogus", "0"};
        d.virtual_servers[0].max_concurrent_connections = 1000;
        // IpHash shows up as "round-robin sticky-address" on each rdr line.
        d.pools[0].algorithm = PoolAlgorithm::IpHash;
        d.pools[0].snat = Snat{SnatType::Automap, {}};
        d.pools[0].monitor = udp_monitor("ping", "pong");
        // The probe port adds a second pass out line per member, on 5353 beside 53.
        d.pools[0].monitor->port = 5353;
        // The state timers default to 300 here; the second case sets 60 through idle_timeout.
        const std::string in = "udp.first 300, udp.single 300, udp.multiple 300";
        std::string text =
            "table <lb_udp_dns_1_a_b> persist counters { 10.0.0.1 }\n"
            "nat inet proto udp from any to 10.0.0.1 port 53 tagged lb_udp_dns_1_a_b -> 192.0.2.10\n"
            "nat inet proto udp from any to 10.0.0.2 port 53 tagged lb_udp_dns_1_a_b -> 192.0.2.10\n"
            "nat inet proto udp from any to 10.0.0.3 port 53 tagged lb_udp_dns_1_a_b -> 192.0.2.10\n"
            "rdr inet proto udp from any to 192.0.2.10 port 53 tag lb_udp_dns_1_a_b -> <lb_udp_dns_1_a_b> port 53 "
            "round-robin sticky-address\n"
            "rdr inet proto udp from any to 192.0.2.10 port 5353 tag lb_udp_dns_1_a_b -> <lb_udp_dns_1_a_b> port 53 "
            "round-robin sticky-address\n"
            "pass in inet proto udp from any to <lb_udp_dns_1_a_b> port 53 tagged lb_udp_dns_1_a_b keep state "
            "(max 1000, " + in + ")\n";
        // The pass out lines run member by member, with the service port before the probe port.
        for (const char* a : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) {
            for (const char* port : {"53", "5353"}) {
                text += std::string("pass out inet proto udp from any to ") + a + " port " + port + " keep state (" + in +
                        ")\n";
            }
        }
        cases.push_back({"sticky_automap_probe_port", std::move(d), std::move(text)});
    }
    {  // No ENABLED member; an empty IP pool gives no NAT; the second UDP server of the pool is ignored.
        // The table is written without braces when there is no enabled member. An IP pool SNAT
        // with no addresses yields no nat lines, and vs-ntp-2's port 124 appears nowhere. The
        // disabled member still gets its pass out line.
        LbData d = udp_service("ntp", {member("10.0.1.1", 123, AdminState::Disabled)});
        d.virtual_servers[0].ports = {"123"};
        d.virtual_servers[0].profile.idle_timeout = 60;
        d.virtual_servers.push_back(server("vs-ntp-2", "192.0.2.11", ProfileType::FastUdp, "ntp", {"124"}));
        d.pools[0].snat = Snat{SnatType::IpPool, {}};
        cases.push_back(
            {"no_enabled_member", std::move(d),
             "table <lb_udp_ntp> persist counters\n"
             "rdr inet proto udp from any to 192.0.2.10 port 123 tag lb_udp_ntp -> <lb_udp_ntp> port 123 round-robin\n"
             "pass in inet proto udp from any to <lb_udp_ntp> port 123 tagged lb_udp_ntp keep state "
             "(udp.first 60, udp.single 60, udp.multiple 60)\n"
             "pass out inet proto udp from any to 10.0.1.1 port 123 keep state "
             "(udp.first 60, udp.single 60, udp.multiple 60)\n"});
    }
    {  // Only the first pool makes a target: a disabled server, no members, no valid port.
        LbData d = udp_service("a", {member("10.0.2.1", 53)});
        d.virtual_servers[0].ip_address = ip("192.0.2.12");
        // With two pool addresses, the nat line uses only the first, 198.51.100.7.
        d.pools[0].snat = Snat{SnatType::IpPool, {ip("198.51.100.7"), ip("198.51.100.8")}};
        d.virtual_servers.push_back(server("vs-b", "192.0.2.13", ProfileType::FastUdp, "b", {"53"}));
        d.virtual_servers.back().enabled = false;
        d.pools.push_back(pool("b", {member("10.0.2.2", 53)}));
        d.virtual_servers.push_back(server("vs-c", "192.0.2.14", ProfileType::FastUdp, "c", {"53"}));
        d.pools.push_back(pool("c", {}));
        // "0", "70000" and "x" are all rejected, so vs-d gives no target despite its enabled
        // member.
        d.virtual_servers.push_back(server("vs-d", "192.0.2.15", ProfileType::FastUdp, "d", {"0", "70000", "x"}));
        d.pools.push_back(pool("d", {member("10.0.3.1", 53)}));
        d.pools.back().snat = Snat{SnatType::Disabled, {}};
        cases.push_back(
            {"first_valid_target_only", std::move(d),
             "table <lb_udp_a> persist counters { 10.0.2.1 }\n"
             "nat inet proto udp from any to 10.0.2.1 port 53 tagged lb_udp_a -> 198.51.100.7\n"
             "rdr inet proto udp from any to 192.0.2.12 port 53 tag lb_udp_a -> <lb_udp_a> port 53 round-robin\n"
             "pass in inet proto udp from any to <lb_udp_a> port 53 tagged lb_udp_a keep state "
             "(udp.first 300, udp.single 300, udp.multiple 300)\n"
             "pass out inet proto udp from any to 10.0.2.1 port 53 keep state "
             "(udp.first 300, udp.single 300, udp.multiple 300)\n"});
    }
    {  // TCP side: sorted, each line once, monitor ports and ICMP lines for both families.
        // No table, nat or rdr lines appear on the TCP side; only pass lines are emitted.
        LbData d;
        d.virtual_servers.push_back(server("web", "192.0.2.20", ProfileType::Http, "web", {"80", "443"}));
        d.virtual_servers.push_back(server("web-tcp", "192.0.2.20", ProfileType::FastTcp, "web", {"80"}));
        d.virtual_servers.push_back(server("off", "192.0.2.30", ProfileType::Http, "idle", {"8080"}));
        // The disabled server gets no pass in line for 8080. The member of its pool "idle" still
        // gets its pass out line on port 25.
        d.virtual_servers.back().enabled = false;
        d.pools.push_back(pool("web", {member("10.0.0.9", 80), member("10.0.0.10", 80, AdminState::Disabled)}));
        Monitor http;
        http.type = MonitorType::Http;
        // The HTTP monitor port adds 8080 lines for both web members, including the disabled one.
        http.port = 8080;
        d.pools.back().monitor = http;
        d.pools.push_back(pool("icmp", {member("10.0.5.1", 443), member("2001:db8::5", 443)}));
        Monitor icmp;
        icmp.type = MonitorType::Icmp;
        // The ICMP monitor adds an icmp line for the IPv4 member and an inet6 ipv6-icmp line for
        // the IPv6 one. Its port 7 adds no TCP line, and the icmp pool, which no server above
        // lists, still gets pass out lines.
        icmp.port = 7;
        d.pools.back().monitor = icmp;
        d.pools.push_back(pool("idle", {member("10.0.6.1", 25)}));
        cases.push_back({"tcp_lines", std::move(d),
                         "pass in proto tcp from any to 192.0.2.20 port 443\n"
                         "pass in proto tcp from any to 192.0.2.20 port 80\n"
                         "pass out inet6 proto ipv6-icmp from any to 2001:db8::5\n"
                         "pass out proto icmp from any to 10.0.5.1\n"
                         "pass out proto tcp from any to 10.0.0.10 port 80\n"
                         "pass out proto tcp from any to 10.0.0.10 port 8080\n"
                         "pass out proto tcp from any to 10.0.0.9 port 80\n"
                         "pass out proto tcp from any to 10.0.0.9 port 8080\n"
                         "pass out proto tcp from any to 10.0.5.1 port 443\n"
                         "pass out proto tcp from any to 10.0.6.1 port 25\n"
                         "pass out proto tcp from any to 2001:db8::5 port 443\n"});
    }
    return cases;
}

}  // namespace zelkor::lb::udp_testing
