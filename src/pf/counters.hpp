#pragma once
// Firewall and NAT rule counters, read from pf's verbose rule listings: the main rule set and
// the anchors the daemon manages.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/stream.hpp"
#include "pf/stats_source.hpp"
#include "utils/error.hpp"

namespace zelkor::pf {

struct RuleCounters {
    std::uint64_t hit_count = 0;  // "Evaluations:"
    std::uint64_t bytes = 0;

    friend bool operator==(const RuleCounters&, const RuleCounters&) = default;
};

struct NatCounters {
    std::uint64_t packets = 0;
    std::uint64_t bytes = 0;
    std::uint64_t states = 0;

    friend bool operator==(const NatCounters&, const NatCounters&) = default;
};

// Keyed by the rule as pf lists it, trimmed; a NUL or bytes that are no UTF-8 in it come as U+FFFD.
using RuleCounterMap = std::map<std::string, RuleCounters, std::less<>>;
using NatCounterMap = std::map<std::string, NatCounters, std::less<>>;

struct FwStats {
    RuleCounterMap system;
    RuleCounterMap user;
    // Every policy anchor, "default" and "tcp_strict", also when empty.
    std::map<std::string, RuleCounterMap> categories;

    friend bool operator==(const FwStats&, const FwStats&) = default;
};

struct NatStats {
    NatCounterMap system;
    NatCounterMap user;
    NatCounterMap nat;
    NatCounterMap fip;

    friend bool operator==(const NatStats&, const NatStats&) = default;
};

// The listings the counters come from, as read: the main rule set, then the anchors in the order
// they are read. A query reads them first and learns from their size what parsing them will take.
struct CounterListings {
    std::string main;
    std::vector<std::string> anchors;

    std::size_t bytes() const;
};

// A failed listing of the main rule set is an error (a failed anchor listing reads as empty), and
// so is any listing in which nothing reads as pf's (no rule, anchor or counter line): only an
// empty text is an empty rule set, as pfctl prints nothing for one.
Result<CounterListings> read_fw_listings(StatsSource& source);
Result<CounterListings> read_nat_listings(StatsSource& source);
FwStats parse_fw_stats(const CounterListings& listings);
NatStats parse_nat_stats(const CounterListings& listings);
// The listings read and parsed.
Result<FwStats> collect_fw_stats(StatsSource& source);
Result<NatStats> collect_nat_stats(StatsSource& source);

RuleCounterMap parse_rule_counters(std::string_view text);
NatCounterMap parse_nat_counters(std::string_view text);

// The decimal number after the first `label` in `line` (blanks, an optional '+', then digits up
// to the first byte that is none), as an unsigned 64-bit number.
std::optional<std::uint64_t> counter_after_label(std::string_view label, std::string_view line);

// Generic JSON values: members come out in ascending byte order of their names.
nlohmann::json to_json(const RuleCounters& counters);
nlohmann::json to_json(const NatCounters& counters);
nlohmann::json to_json(const FwStats& stats);
nlohmann::json to_json(const NatStats& stats);

// The same records written straight into their text: the bytes of the values above written compact.
void write_fw_stats(json::StreamWriter& w, const FwStats& stats);
void write_nat_stats(json::StreamWriter& w, const NatStats& stats);

// The same bytes written straight from the listings, as parse_fw_stats and parse_nat_stats would
// read them: each listing's counters are views into it, sorted, and let go once written, so that
// the build holds the listings, one listing's views and the text, not a tree of copied rule texts
// (which took about twice the listing again).
void write_fw_stats(json::StreamWriter& w, const CounterListings& listings);
void write_nat_stats(json::StreamWriter& w, const CounterListings& listings);

// What writing the reply of listings of `listing_bytes` bytes holds at its peak, the listings
// included: the listings (1), one listing's views and the buffer their stable sort takes (64 bytes
// a rule; 62 bytes is the shortest rule and counter line pf lists, so up to about 1 a byte), and
// the text (about 0.8 of the listing for rules as pf lists them, at most twice that while the
// string grows).
inline constexpr std::size_t kCounterBuildBytesPerListingByte = 4;
std::size_t counter_build_bytes(std::size_t listing_bytes);

}  // namespace zelkor::pf
