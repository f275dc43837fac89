#pragma once
// What ties the load-balancer configuration to pf: the UDP services pf balances through one table
// per pool, and the rule text of the anchor "lb". Pure functions of an LbData.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lb/model/records.hpp"

namespace zelkor::lb {

inline constexpr std::string_view kLbAnchor = "lb";
// The UDP state timeout of a fast_udp virtual server without an idle timeout of its own.
inline constexpr std::uint32_t kDefaultUdpIdleTimeout = 300;

// A virtual server's port entry: an optional "+" and decimal digits worth 1..=65535. The one reading
// of ports shared by the validator and every renderer, so only the number ever reaches a rule text.
std::optional<std::uint16_t> parse_port(std::string_view text);

// One pf-balanced UDP service. `pool` and `monitor` point into the LbData the target was made
// from, which must outlive it.
struct UdpTarget {
    std::string table;
    std::vector<std::uint16_t> ports;
    std::optional<std::uint32_t> max_connections;
    const Pool* pool = nullptr;
    const Monitor* monitor = nullptr;
    std::uint32_t idle_timeout = kDefaultUdpIdleTimeout;
    std::uint16_t member_port = 0;
    std::uint16_t probe_port = 0;
    IpAddress vip;
    bool sticky = false;
    std::optional<IpAddress> source;
};

// In pool order; empty for a disabled configuration. A pool gets a target from the first enabled
// fast_udp virtual server naming it, when the pool has members and that server a valid port.
std::vector<UdpTarget> udp_targets(const LbData& data);

// The whole text of the anchor "lb": UDP tables, NAT, redirection and pass rules, then the sorted
// pass rules that let TCP traffic reach haproxy and haproxy (and its checks) reach the members.
std::string render_lb_anchor_rules(const LbData& data);

}  // namespace zelkor::lb
