#pragma once
// What each host program the daemon runs may print, on its two streams together: what the largest
// real output of that program can be (a CommandSpec's output_max). One table for every caller, in
// the order of the README's, which follows it.

#include <cstddef>

namespace zelkor::utils {

// pfctl -s rules -v and pfctl -sn -v, for the main rule set and for an anchor: 100,000 rules, each
// a line of at most 512 bytes and its two counter lines, at most 129 and 83 bytes when every counter
// has its 20 digits.
inline constexpr std::size_t kListedRulesMax = 100'000;
inline constexpr std::size_t kRuleListingMax = kListedRulesMax * (512 + 129 + 83);
// pfctl -a A -t T -T show -v: 200,000 addresses, pf's default limit of table entries, each a line
// of at most 64 bytes, its "Cleared:" line of 40 and its six counter lines of at most 76.
inline constexpr std::size_t kTableListingMax = std::size_t{200'000} * (64 + 40 + 6 * 76);
// pfctl -s state -vv: 1,000,000 states, ten times pf's default limit, of 512 bytes each (a state
// takes three to five lines, about 300 bytes).
inline constexpr std::size_t kStateListingMax = std::size_t{1'000'000} * 512;
// pfctl -si: a page of counters, some 2 KB.
inline constexpr std::size_t kPfInfoMax = std::size_t{64} << 10;
// netstat -biW -f link: 65,536 interfaces, a line of at most 256 bytes each.
inline constexpr std::size_t kInterfaceListingMax = std::size_t{65'536} * 256;
// netstat -rnW -f inet: 1,000,000 routes (a full IPv4 table and more), a line of at most 128 bytes
// each.
inline constexpr std::size_t kRouteListingMax = std::size_t{1'000'000} * 128;
// ps -A: 100,000 processes, their command lines 640 bytes long on average, or their ids alone (two
// numbers of at most ten digits). One command line (ps -p) is at most ARG_MAX, a few hundred KiB,
// within kCommandOutputMax.
inline constexpr std::size_t kListedProcessesMax = 100'000;
inline constexpr std::size_t kProcessTableMax = kListedProcessesMax * 640;
inline constexpr std::size_t kProcessIdsMax = kListedProcessesMax * 24;
// ifconfig NAME, ifconfig -l: 65,536 lines (addresses, or names) of at most 128 bytes.
inline constexpr std::size_t kInterfaceShownMax = std::size_t{65'536} * 128;
// sysctl -n NAME: one value.
inline constexpr std::size_t kSysctlValueMax = std::size_t{4} << 10;
// haproxy, nginx, dnsmasq and dhcpd themselves: their checks (haproxy -c, nginx -t, dnsmasq --test,
// dhcpd -t), their starts, which check the configuration again, and nginx -s: a warning on each of
// some 100,000 lines of configuration.
inline constexpr std::size_t kServiceOutputMax = std::size_t{16} << 20;
// Everything else, a program that answers in a line or two (kill, kldload, route, a setting of
// sysctl or ifconfig, pfctl's loads, checks and changes, ps -p PID): far more than any of them
// writes.
inline constexpr std::size_t kCommandOutputMax = std::size_t{1} << 20;

}  // namespace zelkor::utils
