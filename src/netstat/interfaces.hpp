#pragma once
// Per-interface traffic counters from FreeBSD's `netstat -biW -f link` listing (-W: whole names;
// a '*' after a name marks an interface that is down and is no part of it).

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "json/stream.hpp"
#include "utils/error.hpp"

namespace zelkor::netstat {

inline constexpr std::string_view kLogNetstat = "zelkor_edge_daemon::netstat";

struct InterfaceCounters {
    std::uint64_t rx_bytes = 0;
    std::uint64_t tx_bytes = 0;
    std::uint64_t rx_pkts = 0;
    std::uint64_t tx_pkts = 0;
    std::uint64_t dropped = 0;

    bool operator==(const InterfaceCounters&) const = default;
};

using InterfaceCounterMap = std::map<std::string, InterfaceCounters, std::less<>>;

// Whether `text` is netstat's interface table: a header line that names the columns read. One
// that is not (an error text, garbage, nothing at all) cannot tell the counters: the error names
// `command` and what it printed instead.
Status check_interface_table(std::string_view text, std::string_view command);

// Never fails: a listing without its header gives an empty map (logged), a line that cannot be
// read is skipped and a counter that is not a number reads as 0 (both logged at debug). A NUL or
// bytes that are no UTF-8 in a name come as U+FFFD.
InterfaceCounterMap parse_netstat_interfaces(std::string_view text);

// The word at `index` as an unsigned 64-bit number, or 0 (logged) when missing or not a number.
std::uint64_t parse_netstat_counter(std::span<const std::string_view> words, std::size_t index,
                                    std::string_view iface, std::string_view column);

// {"dropped", "rx_bytes", "rx_pkts", "tx_bytes", "tx_pkts"}.
nlohmann::json to_json(const InterfaceCounters& counters);
// One member per interface.
nlohmann::json to_json(const InterfaceCounterMap& counters);
// The same map written straight into its text: the bytes of the value above written compact.
void write_interface_counters(json::StreamWriter& w, const InterfaceCounterMap& counters);

}  // namespace zelkor::netstat
