#pragma once
// Firewall and NAT rule counters, read from pf's verbose rule listings: the main rule set and
// the anchors the daemon manages.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/stream.hpp"
#include "pf/stats_source.hpp"
#include "utils/command.hpp"
#include "utils/error.hpp"
#include "utils/log_text.hpp"
#include "utils/shared_text.hpp"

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

// The counters of one rule listing as a reply needs them: each rule's member of its reply object,
// `"rule":{counters}` (a filter rule's bytes and evaluations, a NAT rule's bytes, packets and
// states) as the reply writes it, side by side in the order they were read, and one entry per rule
// in byte order of the rule texts, the rule listed last winning among equal texts. The reply is
// these members where they stand, in the entries' order (SharedText pieces): what it holds is the
// reply's own bytes and 16 bytes a rule, never the listing's lines nor a second copy. The members
// stand in blocks that are added as they fill, never moved: a text that grew by copying itself
// would hold twice the reply at its last growth.
class ListedCounters {
public:
    // One member in its block: a comma, the rule's JSON string (`quoted` bytes), then its counters.
    struct Entry {
        std::uint32_t block;
        std::uint32_t at;
        std::uint32_t quoted;
        std::uint32_t size;
    };
    using Blocks = std::vector<std::string>;

    ListedCounters() : blocks_(std::make_shared<Blocks>()) {}

    std::size_t size() const { return entries_.size(); }
    // The bytes it holds: its blocks and its entries.
    std::size_t bytes() const { return text_bytes() + entries_.capacity() * sizeof(Entry); }
    // The bytes of its blocks.
    std::size_t text_bytes() const;
    // Each member, `"rule":{counters}`, in byte order of the rules; `with_comma` gives it with the
    // comma before it.
    template <class F>
    void for_each_member(F&& f) const {
        for (const auto& e : entries_) {
            const std::string_view member = std::string_view((*blocks_)[e.block]).substr(e.at, e.size);
            f(member.substr(1), member);
        }
    }
    // Each rule's text and counters (pf's order for them), read back from its member.
    void for_each(const std::function<void(std::string_view, const std::array<std::uint64_t, 3>&)>& f) const;
    // The blocks the members stand in, kept alive by whoever publishes them.
    std::shared_ptr<const Blocks> blocks() const { return blocks_; }

private:
    friend class RuleListingReader;
    // Adds a whole member.
    void add(std::string_view member, std::size_t quoted);

    std::shared_ptr<Blocks> blocks_;
    std::vector<Entry> entries_;
};

enum class RuleKind { filter, nat };

// Reads a verbose rule listing as pfctl prints it, piece by piece (an OutputSink), keeping of it
// only each counted rule's text and counters.
class RuleListingReader {
public:
    explicit RuleListingReader(RuleKind kind);
    RuleListingReader(const RuleListingReader&) = delete;
    RuleListingReader& operator=(const RuleListingReader&) = delete;

    void feed(std::string_view piece);
    // A sink that feeds this reader (which must outlive its use).
    utils::OutputSink sink();
    // The listing has ended: its last line, when it has no line feed, is read.
    void finish();
    // Whether what was read is pf's listing: nothing at all (an empty rule set), or at least one
    // rule, anchor or counter line; otherwise the error names `command` and what it printed.
    Status check(std::string_view command) const;
    // The bytes read.
    std::size_t bytes_read() const { return read_; }
    ListedCounters table() &&;

private:
    void line(std::string_view line);

    RuleKind kind_;
    std::size_t read_ = 0;
    bool listing_seen_ = false;
    // Until a line of pf's comes: what an error names the output by.
    log::QuotedHead head_;
    // The member of the rule whose counter line may come next, and its JSON string's size.
    bool have_current_ = false;
    std::string current_;
    std::size_t current_quoted_ = 0;
    ListedCounters table_;
    utils::OutputItems lines_;
};

// The listings the counters come from, as read: the main rule set, then the anchors in the order
// they are read, each kept as far as its counters go. A query reads them first and learns from the
// size they were read at what writing their reply may take.
struct CounterListings {
    ListedCounters main;
    std::vector<ListedCounters> anchors;
    // The bytes the listings were read at.
    std::size_t read = 0;

    std::size_t bytes() const { return read; }
    // The bytes the kept counters hold.
    std::size_t held_bytes() const;
};

// The listings of these texts (the main rule set's, then the anchors'), as read_fw_listings and
// read_nat_listings keep them.
CounterListings fw_listings(std::string_view main, const std::vector<std::string>& anchors);
CounterListings nat_listings(std::string_view main, const std::vector<std::string>& anchors);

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

// The same bytes as the listings' reply, {"rules": <the records above>}, in pieces that stand where
// the listings keep their members (ListedCounters), sorted: the reply is published from there, and
// no text of it is written twice. `before` and `after` come around the records.
std::shared_ptr<const utils::SharedText> fw_stats_text(const CounterListings& listings, std::string_view before,
                                                       std::string_view after);
std::shared_ptr<const utils::SharedText> nat_stats_text(const CounterListings& listings, std::string_view before,
                                                        std::string_view after);

// What the reply of listings of `listing_bytes` bytes holds at its peak, what was kept of the
// listings included: the rule members (a rule's text and counters, about 0.6 of the listing for
// rules as pf lists them, a little over 1 for the shortest) and 16 bytes a rule, half that again
// while they grow as they are read, and the list of the reply's pieces, 16 bytes a rule.
inline constexpr std::size_t kCounterBuildBytesPerListingByte = 4;
std::size_t counter_build_bytes(std::size_t listing_bytes);

}  // namespace zelkor::pf
