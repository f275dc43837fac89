#include "pf/counters.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "utils/command.hpp"
#include "utils/log_text.hpp"
#include "utils/text.hpp"
#include "utils/utf8.hpp"

namespace zelkor::pf {

namespace {

constexpr std::array<const char*, 7> kFwAnchors = {"emergency",    "system",  "shared_pre", "local_gw",
                                                   "auto_service", "default", "tcp_strict"};

constexpr std::array<std::string_view, 4> kFilterRuleStarts = {"scrub ", "pass ", "block ", "match "};
constexpr std::array<std::string_view, 5> kNatRuleStarts = {"nat ", "rdr ", "binat ", "no nat ", "no rdr "};

// Lines of a listing that are no rule of their own but still pf's: anchor calls, and ethernet
// rules, which FreeBSD 14 lists before the filter rules.
constexpr std::array<std::string_view, 2> kFilterListed = {"anchor ", "ether "};
constexpr std::array<std::string_view, 3> kNatListed = {"nat-anchor ", "rdr-anchor ", "binat-anchor "};

constexpr std::string_view kCounterMark = "[ Evaluations:";

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

template <std::size_t N>
bool starts_with_any(std::string_view line, const std::array<std::string_view, N>& starts) {
    for (const auto s : starts) {
        if (line.starts_with(s)) return true;
    }
    return false;
}

// The counters of one listing, in the reply's order: views into the listing (or into `replaced`),
// one per rule text, sorted byte by byte, the rule listed last winning among equal texts.
template <class Counters>
using SortedCounters = std::vector<std::pair<std::string_view, Counters>>;

// Walks the listing: a rule line becomes current; the next counter line from which `read`
// gets every counter takes it and clears the current rule. The texts of rules that a reply cannot
// carry as pf lists them (a NUL, bytes that are no UTF-8) are made fit into `replaced`, a deque, as
// the views point into it.
template <class Counters, std::size_t N, class Read>
SortedCounters<Counters> sorted_counters(std::string_view text, const std::array<std::string_view, N>& rule_starts,
                                         Read read, std::deque<std::string>& replaced) {
    SortedCounters<Counters> found;
    std::string_view current;
    bool have_current = false;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        auto line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        line = utils::trim(line);
        if (line.empty()) continue;
        if (starts_with_any(line, rule_starts)) {
            current = line;
            if (!utils::is_name_text(line)) current = replaced.emplace_back(utils::name_text(line));
            have_current = true;
        } else if (have_current && line.find(kCounterMark) != std::string_view::npos) {
            if (auto counters = read(line)) {
                found.emplace_back(current, *counters);
                have_current = false;
            }
        }
    }
    // Sorting the views is much cheaper than searching a tree once per rule. The stable sort keeps
    // listing order among equal texts, so the rule listed later wins.
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::size_t kept = 0;
    for (std::size_t i = 0; i < found.size(); ++i) {
        if (i + 1 < found.size() && found[i + 1].first == found[i].first) continue;
        found[kept++] = found[i];
    }
    found.resize(kept);
    return found;
}

template <class Counters, std::size_t N, class Read>
std::map<std::string, Counters, std::less<>> parse_listing(std::string_view text,
                                                           const std::array<std::string_view, N>& rule_starts,
                                                           Read read) {
    std::deque<std::string> replaced;
    const auto sorted = sorted_counters<Counters>(text, rule_starts, read, replaced);
    std::map<std::string, Counters, std::less<>> out;
    for (const auto& [rule, counters] : sorted) out.emplace_hint(out.end(), std::string(rule), counters);
    return out;
}

// Whether a listing reads as pf's own: pfctl prints nothing at all for a rule set without rules,
// and at least one rule, anchor or counter line for any other.
template <std::size_t N, std::size_t M>
bool reads_as_listing(std::string_view text, const std::array<std::string_view, N>& rule_starts,
                      const std::array<std::string_view, M>& listed) {
    if (text.empty()) return true;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        const auto line = utils::trim(text.substr(0, nl));
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (starts_with_any(line, rule_starts) || starts_with_any(line, listed) || line.starts_with(kCounterMark)) {
            return true;
        }
    }
    return false;
}

// A listing that is none cannot tell the counters: an error, never an empty rule set.
template <std::size_t N, std::size_t M>
Status check_listing(std::string_view text, const std::array<std::string_view, N>& rule_starts,
                     const std::array<std::string_view, M>& listed, std::string_view kind,
                     const std::string& command) {
    if (reads_as_listing(text, rule_starts, listed)) return {};
    return fail(fmt::format("{} printed no {} listing: {}", command, kind, log::quoted(text)));
}

}  // namespace

// pfctl pads a counter on its right, and the last one meets the bracket from six digits on
// ("States: 123456]"): the number ends at the first byte that is no digit, not at white space.
std::optional<std::uint64_t> counter_after_label(std::string_view label, std::string_view line) {
    const auto at = line.find(label);
    if (at == std::string_view::npos) return std::nullopt;
    auto rest = line.substr(at + label.size());
    std::size_t start = 0;
    while (start < rest.size() && is_ascii_space(rest[start])) ++start;
    std::size_t end = start;
    if (end < rest.size() && rest[end] == '+') ++end;
    const std::size_t digits = end;
    while (end < rest.size() && is_digit(rest[end])) ++end;
    if (end == digits) return std::nullopt;
    const auto value = utils::parse_unsigned(rest.substr(start, end - start), std::numeric_limits<std::uint64_t>::max());
    if (!value) return std::nullopt;
    return static_cast<std::uint64_t>(*value);
}

namespace {

std::optional<RuleCounters> read_rule_counters(std::string_view line) {
    const auto hits = counter_after_label("Evaluations:", line);
    const auto bytes = counter_after_label("Bytes:", line);
    if (!hits || !bytes) return std::nullopt;
    return RuleCounters{*hits, *bytes};
}

std::optional<NatCounters> read_nat_counters(std::string_view line) {
    const auto packets = counter_after_label("Packets:", line);
    const auto bytes = counter_after_label("Bytes:", line);
    const auto states = counter_after_label("States:", line);
    if (!packets || !bytes || !states) return std::nullopt;
    return NatCounters{*packets, *bytes, *states};
}

}  // namespace

RuleCounterMap parse_rule_counters(std::string_view text) {
    return parse_listing<RuleCounters>(text, kFilterRuleStarts, read_rule_counters);
}

NatCounterMap parse_nat_counters(std::string_view text) {
    return parse_listing<NatCounters>(text, kNatRuleStarts, read_nat_counters);
}

std::size_t CounterListings::bytes() const {
    std::size_t total = main.size();
    for (const auto& text : anchors) total += text.size();
    return total;
}

Result<CounterListings> read_fw_listings(StatsSource& source) {
    const auto checked = [](std::string_view text, std::string_view anchor) {
        return check_listing(text, kFilterRuleStarts, kFilterListed, "rule", filter_rules_command(anchor));
    };
    auto main = source.show_filter_rules();
    if (!main) return fail(listing_error(main.error()));
    if (auto ok = checked(*main, {}); !ok) return fail(std::move(ok.error()));
    CounterListings listings;
    listings.main = std::move(*main);
    listings.anchors.reserve(1 + kFwAnchors.size());
    auto user = source.show_anchor_filter_rules("user");
    if (!user) return fail(listing_error(user.error()));
    if (auto ok = checked(*user, "user"); !ok) return fail(std::move(ok.error()));
    listings.anchors.push_back(std::move(*user));
    for (const char* anchor : kFwAnchors) {
        auto text = source.show_anchor_filter_rules(anchor);
        if (!text) return fail(listing_error(text.error()));
        if (auto ok = checked(*text, anchor); !ok) return fail(std::move(ok.error()));
        listings.anchors.push_back(std::move(*text));
    }
    return listings;
}

FwStats parse_fw_stats(const CounterListings& listings) {
    auto anchor = [&](std::size_t i) -> std::string_view {
        return i < listings.anchors.size() ? std::string_view(listings.anchors[i]) : std::string_view();
    };
    FwStats stats;
    for (std::size_t i = 0; i < kFwAnchors.size(); ++i) {
        stats.categories.emplace(kFwAnchors[i], parse_rule_counters(anchor(1 + i)));
    }
    stats.system = parse_rule_counters(listings.main);
    stats.user = parse_rule_counters(anchor(0));
    return stats;
}

Result<FwStats> collect_fw_stats(StatsSource& source) {
    auto listings = read_fw_listings(source);
    if (!listings) return tl::unexpected(std::move(listings.error()));
    return parse_fw_stats(*listings);
}

Result<CounterListings> read_nat_listings(StatsSource& source) {
    const auto checked = [](std::string_view text, std::string_view anchor) {
        return check_listing(text, kNatRuleStarts, kNatListed, "NAT rule", nat_rules_command(anchor));
    };
    auto main = source.show_nat_rules();
    if (!main) return fail(listing_error(main.error()));
    if (auto ok = checked(*main, {}); !ok) return fail(std::move(ok.error()));
    CounterListings listings;
    listings.main = std::move(*main);
    const std::array<const char*, 3> names = {"user", "nat", "fip"};
    listings.anchors.reserve(names.size());
    for (const char* name : names) {
        auto text = source.show_anchor_nat_rules(name);
        if (!text) return fail(listing_error(text.error()));
        if (auto ok = checked(*text, name); !ok) return fail(std::move(ok.error()));
        listings.anchors.push_back(std::move(*text));
    }
    return listings;
}

NatStats parse_nat_stats(const CounterListings& listings) {
    auto anchor = [&](std::size_t i) -> std::string_view {
        return i < listings.anchors.size() ? std::string_view(listings.anchors[i]) : std::string_view();
    };
    NatStats stats;
    stats.system = parse_nat_counters(listings.main);
    stats.user = parse_nat_counters(anchor(0));
    stats.nat = parse_nat_counters(anchor(1));
    stats.fip = parse_nat_counters(anchor(2));
    return stats;
}

Result<NatStats> collect_nat_stats(StatsSource& source) {
    auto listings = read_nat_listings(source);
    if (!listings) return tl::unexpected(std::move(listings.error()));
    return parse_nat_stats(*listings);
}

nlohmann::json to_json(const RuleCounters& c) {
    nlohmann::json j = nlohmann::json::object();
    j["hit_count"] = c.hit_count;
    j["bytes"] = c.bytes;
    return j;
}

nlohmann::json to_json(const NatCounters& c) {
    nlohmann::json j = nlohmann::json::object();
    j["packets"] = c.packets;
    j["bytes"] = c.bytes;
    j["states"] = c.states;
    return j;
}

namespace {

template <class Map>
nlohmann::json counter_map_json(const Map& map) {
    nlohmann::json j = nlohmann::json::object();
    for (const auto& [rule, counters] : map) j[rule] = to_json(counters);
    return j;
}

}  // namespace

nlohmann::json to_json(const FwStats& s) {
    nlohmann::json j = nlohmann::json::object();
    j["system"] = counter_map_json(s.system);
    j["user"] = counter_map_json(s.user);
    nlohmann::json categories = nlohmann::json::object();
    for (const auto& [anchor, map] : s.categories) categories[anchor] = counter_map_json(map);
    j["categories"] = std::move(categories);
    return j;
}

nlohmann::json to_json(const NatStats& s) {
    nlohmann::json j = nlohmann::json::object();
    j["system"] = counter_map_json(s.system);
    j["user"] = counter_map_json(s.user);
    j["nat"] = counter_map_json(s.nat);
    j["fip"] = counter_map_json(s.fip);
    return j;
}

namespace {

void write_counters(json::StreamWriter& w, const RuleCounters& c) {
    w.begin_object();
    w.key("bytes");
    w.number(c.bytes);
    w.key("hit_count");
    w.number(c.hit_count);
    w.end_object();
}

void write_counters(json::StreamWriter& w, const NatCounters& c) {
    w.begin_object();
    w.key("bytes");
    w.number(c.bytes);
    w.key("packets");
    w.number(c.packets);
    w.key("states");
    w.number(c.states);
    w.end_object();
}

// std::map orders its texts as a generic JSON object orders its names: byte by byte.
template <class Map>
void write_counter_map(json::StreamWriter& w, std::string_view key, const Map& map) {
    w.key(key);
    w.begin_object();
    for (const auto& [rule, counters] : map) {
        w.key(rule);
        write_counters(w, counters);
    }
    w.end_object();
}

// One listing's counters written as the object of `key`: parsed into views when written, let go
// before the next.
template <class Counters, std::size_t N, class Read>
void write_listing_counters(json::StreamWriter& w, std::string_view key, std::string_view text,
                            const std::array<std::string_view, N>& rule_starts, Read read) {
    std::deque<std::string> replaced;
    const auto sorted = sorted_counters<Counters>(text, rule_starts, read, replaced);
    w.key(key);
    w.begin_object();
    for (const auto& [rule, counters] : sorted) {
        w.key(rule);
        write_counters(w, counters);
    }
    w.end_object();
}

std::string_view listed_anchor(const CounterListings& listings, std::size_t i) {
    return i < listings.anchors.size() ? std::string_view(listings.anchors[i]) : std::string_view();
}

}  // namespace

void write_fw_stats(json::StreamWriter& w, const CounterListings& listings) {
    // The categories in byte order of their names, as the record's map holds them.
    std::array<std::size_t, kFwAnchors.size()> order{};
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [](std::size_t a, std::size_t b) { return std::string_view(kFwAnchors[a]) < std::string_view(kFwAnchors[b]); });
    w.begin_object();
    w.key("categories");
    w.begin_object();
    for (const std::size_t i : order) {
        write_listing_counters<RuleCounters>(w, kFwAnchors[i], listed_anchor(listings, 1 + i), kFilterRuleStarts,
                                             read_rule_counters);
    }
    w.end_object();
    write_listing_counters<RuleCounters>(w, "system", listings.main, kFilterRuleStarts, read_rule_counters);
    write_listing_counters<RuleCounters>(w, "user", listed_anchor(listings, 0), kFilterRuleStarts, read_rule_counters);
    w.end_object();
}

void write_nat_stats(json::StreamWriter& w, const CounterListings& listings) {
    w.begin_object();
    write_listing_counters<NatCounters>(w, "fip", listed_anchor(listings, 2), kNatRuleStarts, read_nat_counters);
    write_listing_counters<NatCounters>(w, "nat", listed_anchor(listings, 1), kNatRuleStarts, read_nat_counters);
    write_listing_counters<NatCounters>(w, "system", listings.main, kNatRuleStarts, read_nat_counters);
    write_listing_counters<NatCounters>(w, "user", listed_anchor(listings, 0), kNatRuleStarts, read_nat_counters);
    w.end_object();
}

std::size_t counter_build_bytes(std::size_t listing_bytes) {
    return listing_bytes > std::numeric_limits<std::size_t>::max() / kCounterBuildBytesPerListingByte
               ? std::numeric_limits<std::size_t>::max()
               : listing_bytes * kCounterBuildBytesPerListingByte;
}

void write_fw_stats(json::StreamWriter& w, const FwStats& s) {
    w.begin_object();
    w.key("categories");
    w.begin_object();
    for (const auto& [anchor, map] : s.categories) write_counter_map(w, anchor, map);
    w.end_object();
    write_counter_map(w, "system", s.system);
    write_counter_map(w, "user", s.user);
    w.end_object();
}

void write_nat_stats(json::StreamWriter& w, const NatStats& s) {
    w.begin_object();
    write_counter_map(w, "fip", s.fip);
    write_counter_map(w, "nat", s.nat);
    write_counter_map(w, "system", s.system);
    write_counter_map(w, "user", s.user);
    w.end_object();
}

}  // namespace zelkor::pf
