/*
 * Reads pfctl's verbose filter and NAT listings line by line, pairing each rule line with the
 * counter line after it and storing the pair as a ready JSON member, `,"rule":{counters}`, in the
 * blocks of a ListedCounters. A RuleListingReader is fed pieces, then finish(), check() where
 * wanted, and table() last, which sorts entries by rule text and keeps the last of equal ones. A
 * CounterListings holds the main set and then the anchors in read order. It becomes FwStats or
 * NatStats maps, or a SharedText reply whose pieces point into the blocks. Both routes write names
 * in byte order.
 */
#include "pf/counters.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <functional>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/stream.hpp"
#include "utils/command.hpp"
#include "utils/log_text.hpp"
#include "utils/text.hpp"
#include "utils/utf8.hpp"

namespace zelkor::pf {

namespace {

// The order is an index contract: read_fw_listings reads these after "user", so anchors[1 + i] is
// kFwAnchors[i] in parse_fw_stats and fw_stats_text alike.
constexpr std::array<const char*, 7> kFwAnchors = {"emergency",    "system",  "shared_pre", "local_gw",
                                                   "auto_service", "default", "tcp_strict"};

// Each start ends in a space, so "pass" matches only as a whole word, never as the start of a
// longer one.
constexpr std::array<std::string_view, 4> kFilterRuleStarts = {"scrub ", "pass ", "block ", "match "};
constexpr std::array<std::string_view, 5> kNatRuleStarts = {"nat ", "rdr ", "binat ", "no nat ", "no rdr "};

// Lines of a listing that are no rule of their own but still pf's: anchor calls, and ethernet
// rules, which FreeBSD 14 lists before the filter rules.
constexpr std::array<std::string_view, 2> kFilterListed = {"anchor ", "ether "};
// These mark a NAT listing as pf's own, but unlike rule starts they never begin a counted rule.
constexpr std::array<std::string_view, 3> kNatListed = {"nat-anchor ", "rdr-anchor ", "binat-anchor "};

// Its presence in a line is what makes it a counter line for line().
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

// Whether a line of a listing is pf's own: a rule, an anchor call or a counter line.
template <std::size_t N, std::size_t M>
bool listed_line(std::string_view line, const std::array<std::string_view, N>& rule_starts,
                 const std::array<std::string_view, M>& listed) {
    return starts_with_any(line, rule_starts) || starts_with_any(line, listed) || line.starts_with(kCounterMark);
}

}  // namespace

// pfctl pads a counter on its right, and the last one meets the bracket from six digits on
// ("States: 123456]"): the number ends at the first byte that is no digit, not at white space.
std::optional<std::uint64_t> counter_after_label(std::string_view label, std::string_view line) {
    // Only the first `label` counts. For "[ Packets: 5  Bytes: 300  States: 123456]" and
    // "States:", rest is " 123456]"; start skips one blank, end stops at ']', and "123456" is
    // parsed.
    const auto at = line.find(label);
    if (at == std::string_view::npos) return std::nullopt;
    auto rest = line.substr(at + label.size());
    std::size_t start = 0;
    while (start < rest.size() && is_ascii_space(rest[start])) ++start;
    std::size_t end = start;
    // The '+' stays in the text handed to parse_unsigned, since the substring runs from start.
    if (end < rest.size() && rest[end] == '+') ++end;
    const std::size_t digits = end;
    while (end < rest.size() && is_digit(rest[end])) ++end;
    // No digit after the blanks and sign, as in "Bytes: ]", leaves the counter absent.
    if (end == digits) return std::nullopt;
    // Whatever parse_unsigned cannot read under the 64-bit bound also leaves the counter absent.
    const auto value = utils::parse_unsigned(rest.substr(start, end - start), std::numeric_limits<std::uint64_t>::max());
    if (!value) return std::nullopt;
    return static_cast<std::uint64_t>(*value);
}

namespace {

// Both counters must read, or the line is not taken as this rule's counters.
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

// Each line the splitter finds is handed to line() through `this`, so the reader must stay where
// it is while it is fed, which the deleted copy helps keep.
RuleListingReader::RuleListingReader(RuleKind kind)
    : kind_(kind), lines_("\n", [this](std::string_view l) { line(l); }) {}

void RuleListingReader::feed(std::string_view piece) {
    // Every byte counts, whether or not it turns out to be listing text; check() treats zero as an
    // empty rule set.
    read_ += piece.size();
    // Only output before the first line of pf's is kept for the error text; line() clears head_
    // once such a line comes.
    if (!listing_seen_) head_.add(piece);
    lines_.feed(piece);
}

utils::OutputSink RuleListingReader::sink() {
    return [this](std::string_view piece) { feed(piece); };
}

void RuleListingReader::finish() { lines_.finish(); }

Status RuleListingReader::check(std::string_view command) const {
    // pfctl prints nothing at all for a rule set without rules.
    if (read_ == 0 || listing_seen_) return {};
    // Reached only when something was printed and no line of it was pf's.
    return fail(fmt::format("{} printed no {} listing: {}", command, kind_ == RuleKind::nat ? "NAT rule" : "rule",
                            head_.quoted()));
}

// A rule line becomes current; the next counter line from which every counter reads takes it and
// clears the current rule. A rule that no counter line took is dropped when the next one comes.
void RuleListingReader::line(std::string_view raw) {
    // Blank lines and lines of only white space are skipped.
    const std::string_view line = utils::trim(raw);
    if (line.empty()) return;
    const bool nat = kind_ == RuleKind::nat;
    // Set once and never cleared; any rule, anchor or counter line counts.
    if (!listing_seen_ && (nat ? listed_line(line, kNatRuleStarts, kNatListed)
                               : listed_line(line, kFilterRuleStarts, kFilterListed))) {
        listing_seen_ = true;
        head_ = {};
    }
    if (nat ? starts_with_any(line, kNatRuleStarts) : starts_with_any(line, kFilterRuleStarts)) {
        // The member starts with the comma that separates it from the one before; for "pass all",
        // current_ becomes `,"pass all"`, 11 bytes, and current_quoted_ is 10.
        current_.assign(1, ',');
        // A text a reply cannot carry as pf lists it (a NUL, bytes that are no UTF-8), made fit.
        if (utils::is_name_text(line)) {
            json::append_string(current_, line);
        } else {
            json::append_string(current_, utils::name_text(line));
        }
        current_quoted_ = current_.size() - 1;
        have_current_ = true;
        return;
    }
    // A counter line with no pending rule, or any other line, is ignored.
    if (!have_current_ || line.find(kCounterMark) == std::string_view::npos) return;
    // The counters as the reply writes them, in byte order of their names.
    if (nat) {
        const auto c = read_nat_counters(line);
        // A counter line that does not read leaves the rule pending, so a later counter line can
        // still take it.
        if (!c) return;
        // The rule becomes, for example, `,"nat on em0 all":{"bytes":300,"packets":5,"states":2}`.
        current_.append(fmt::format(R"(:{{"bytes":{},"packets":{},"states":{}}})", c->bytes, c->packets, c->states));
    } else {
        const auto c = read_rule_counters(line);
        if (!c) return;
        current_.append(fmt::format(R"(:{{"bytes":{},"hit_count":{}}})", c->bytes, c->hit_count));
    }
    // Cleared before add so a second counter line cannot give the same rule twice.
    have_current_ = false;
    table_.add(current_, current_quoted_);
}

namespace {

// The first block's size, doubled for each next one up to the largest: a short listing takes
// little, a long one a block a megabyte, of which at most one is partly filled.
constexpr std::size_t kFirstBlock = 4096;
constexpr std::size_t kLargestBlock = std::size_t{1} << 20;

}  // namespace

void ListedCounters::add(std::string_view member, std::size_t quoted) {
    // Past any listing's bound: never listed.
    if (member.size() > std::numeric_limits<std::uint32_t>::max()) return;
    auto& blocks = *blocks_;
    // A new block starts when the member does not fit in the room left: 4096, then 8192 and so on
    // up to 1048576, or the member's own size if larger.
    if (blocks.empty() || blocks.back().capacity() - blocks.back().size() < member.size()) {
        const std::size_t next = blocks.empty() ? kFirstBlock : std::min(2 * blocks.back().capacity(), kLargestBlock);
        // The block index must fit an Entry's 32 bits, so past that the member is dropped.
        if (blocks.size() == std::numeric_limits<std::uint32_t>::max()) return;
        blocks.emplace_back().reserve(std::max(next, member.size()));
    }
    auto& block = blocks.back();
    entries_.push_back(Entry{static_cast<std::uint32_t>(blocks.size() - 1), static_cast<std::uint32_t>(block.size()),
                             static_cast<std::uint32_t>(quoted), static_cast<std::uint32_t>(member.size())});
    // The room was checked above, so append never reallocates and views into earlier members stay
    // valid.
    block.append(member);
}

std::size_t ListedCounters::text_bytes() const {
    // Counts the vector's string objects as well as each block's reserved bytes, not just the
    // bytes used.
    std::size_t total = blocks_->capacity() * sizeof(std::string);
    for (const auto& b : *blocks_) total += b.capacity();
    return total;
}

ListedCounters RuleListingReader::table() && {
    // Any rule still waiting for a counter line is dropped here.
    have_current_ = false;
    current_ = {};
    auto& entries = table_.entries_;
    const auto& blocks = *table_.blocks_;
    // What stands between the quotes of the rule's string.
    const auto rule = [&blocks](const ListedCounters::Entry& e) {
        // Skips the leading comma and opening quote and drops both quotes: for `,"pass all"` at 0
        // with quoted 10, substr(2, 8) is "pass all" as escaped in JSON.
        return std::string_view(blocks[e.block]).substr(e.at + 2, e.quoted - 2);
    };
    // Among equal texts the rule listed later wins: the stable sort keeps the listing's order among
    // them. Its buffer (half the entries) is let go before the reply is written.
    std::stable_sort(entries.begin(), entries.end(), [&](const ListedCounters::Entry& a, const ListedCounters::Entry& b) {
        return json::compare_string_texts(rule(a), rule(b)) < 0;
    });
    std::size_t kept = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // Equal texts are written alike.
        if (i + 1 < entries.size() && rule(entries[i + 1]) == rule(entries[i])) continue;
        entries[kept++] = entries[i];
    }
    // Dropped members' bytes stay in their blocks; only the entries shrink.
    entries.resize(kept);
    // The reader's table is left moved-from, so table() is called once, last.
    return std::move(table_);
}

void ListedCounters::for_each(const std::function<void(std::string_view, const std::array<std::uint64_t, 3>&)>& f) const {
    for (const auto& e : entries_) {
        // A member is the comma, the JSON string of `quoted` bytes, then `:{...}`; the string is
        // parsed back to its plain text.
        const std::string_view member = std::string_view((*blocks_)[e.block]).substr(e.at, e.size);
        const auto text = nlohmann::json::parse(member.substr(1, e.quoted)).get<std::string>();
        const std::string_view counters = member.substr(1 + e.quoted);
        const auto at = [&](std::string_view name) { return counter_after_label(name, counters).value_or(0); };
        // Only filter members carry "hit_count", so its presence picks the filter order {hits,
        // bytes, 0} over NAT's {packets, bytes, states}.
        if (counters.find(R"("hit_count":)") != std::string_view::npos) {
            // counter_after_label stops at the ',' or '}' after each number; a missing counter
            // reads as 0.
            f(text, {at(R"("hit_count":)"), at(R"("bytes":)"), 0});
        } else {
            f(text, {at(R"("packets":)"), at(R"("bytes":)"), at(R"("states":)")});
        }
    }
}

namespace {

ListedCounters listed_counters(RuleKind kind, std::string_view text) {
    RuleListingReader reader(kind);
    reader.feed(text);
    reader.finish();
    // Text that is no listing gives an empty table here, since check() is not called.
    return std::move(reader).table();
}

RuleCounterMap rule_counter_map(const ListedCounters& table) {
    RuleCounterMap out;
    table.for_each([&](std::string_view rule, const std::array<std::uint64_t, 3>& c) {
        // Entries arrive sorted, so the end is the usual place; a hint that misses costs only a
        // search, never a wrong map.
        out.emplace_hint(out.end(), std::string(rule), RuleCounters{c[0], c[1]});
    });
    return out;
}

NatCounterMap nat_counter_map(const ListedCounters& table) {
    NatCounterMap out;
    table.for_each([&](std::string_view rule, const std::array<std::uint64_t, 3>& c) {
        out.emplace_hint(out.end(), std::string(rule), NatCounters{c[0], c[1], c[2]});
    });
    return out;
}

// One listing read from `source` into `listings`: the main rule set for an empty anchor. An
// anchor that cannot be listed reads as empty, and what it printed before is dropped.
Status read_listing(StatsSource& source, RuleKind kind, const std::string& anchor, CounterListings& listings) {
    RuleListingReader reader(kind);
    auto listed = source.read_rules(kind == RuleKind::nat ? RuleListing::nat : RuleListing::filter, anchor,
                                    reader.sink());
    // An error from read_rules fails the whole read, while a false result reads as an empty table.
    if (!listed) return fail(listing_error(listed.error()));
    ListedCounters table;
    if (*listed) {
        reader.finish();
        const std::string command = kind == RuleKind::nat ? nat_rules_command(anchor) : filter_rules_command(anchor);
        // A listing that printed text but no line of pf's fails here, naming the pfctl command.
        if (auto ok = reader.check(command); !ok) return fail(std::move(ok.error()));
        // Only listings that were read count toward `read`, from which the reply's size is judged.
        listings.read += reader.bytes_read();
        table = std::move(reader).table();
    }
    // Anchors are appended in call order, so callers' indexes follow the order they read in.
    if (anchor.empty()) {
        listings.main = std::move(table);
    } else {
        listings.anchors.push_back(std::move(table));
    }
    return {};
}

CounterListings listings_of(RuleKind kind, std::string_view main, const std::vector<std::string>& anchors) {
    CounterListings listings;
    listings.main = listed_counters(kind, main);
    // Every text counts toward `read`, whatever it held.
    listings.read = main.size();
    for (const auto& text : anchors) {
        listings.anchors.push_back(listed_counters(kind, text));
        listings.read += text.size();
    }
    return listings;
}

}  // namespace

RuleCounterMap parse_rule_counters(std::string_view text) {
    return rule_counter_map(listed_counters(RuleKind::filter, text));
}

NatCounterMap parse_nat_counters(std::string_view text) { return nat_counter_map(listed_counters(RuleKind::nat, text)); }

std::size_t CounterListings::held_bytes() const {
    // Counts the anchors vector's reserved slots as well as each table's own bytes.
    std::size_t total = main.bytes() + anchors.capacity() * sizeof(ListedCounters);
    for (const auto& a : anchors) total += a.bytes();
    return total;
}

CounterListings fw_listings(std::string_view main, const std::vector<std::string>& anchors) {
    return listings_of(RuleKind::filter, main, anchors);
}

CounterListings nat_listings(std::string_view main, const std::vector<std::string>& anchors) {
    return listings_of(RuleKind::nat, main, anchors);
}

Result<CounterListings> read_fw_listings(StatsSource& source) {
    CounterListings listings;
    // One slot for "user", then one per kFwAnchors entry.
    listings.anchors.reserve(1 + kFwAnchors.size());
    if (auto ok = read_listing(source, RuleKind::filter, "", listings); !ok) return fail(std::move(ok.error()));
    if (auto ok = read_listing(source, RuleKind::filter, "user", listings); !ok) return fail(std::move(ok.error()));
    for (const char* anchor : kFwAnchors) {
        if (auto ok = read_listing(source, RuleKind::filter, anchor, listings); !ok) return fail(std::move(ok.error()));
    }
    return listings;
}

FwStats parse_fw_stats(const CounterListings& listings) {
    // A missing index reads as an empty table, so fewer anchor texts than expected give empty
    // maps, not an error.
    const ListedCounters none;
    auto anchor = [&](std::size_t i) -> const ListedCounters& {
        return i < listings.anchors.size() ? listings.anchors[i] : none;
    };
    FwStats stats;
    for (std::size_t i = 0; i < kFwAnchors.size(); ++i) {
        // Every name gets an entry, even when its anchor held no rules.
        stats.categories.emplace(kFwAnchors[i], rule_counter_map(anchor(1 + i)));
    }
    stats.system = rule_counter_map(listings.main);
    stats.user = rule_counter_map(anchor(0));
    return stats;
}

Result<FwStats> collect_fw_stats(StatsSource& source) {
    auto listings = read_fw_listings(source);
    if (!listings) return tl::unexpected(std::move(listings.error()));
    return parse_fw_stats(*listings);
}

Result<CounterListings> read_nat_listings(StatsSource& source) {
    CounterListings listings;
    // The order sets the indexes parse_nat_stats and nat_stats_text use: 0 user, 1 nat, 2 fip.
    const std::array<const char*, 3> names = {"user", "nat", "fip"};
    listings.anchors.reserve(names.size());
    if (auto ok = read_listing(source, RuleKind::nat, "", listings); !ok) return fail(std::move(ok.error()));
    for (const char* name : names) {
        if (auto ok = read_listing(source, RuleKind::nat, name, listings); !ok) return fail(std::move(ok.error()));
    }
    return listings;
}

NatStats parse_nat_stats(const CounterListings& listings) {
    const ListedCounters none;
    auto anchor = [&](std::size_t i) -> const ListedCounters& {
        return i < listings.anchors.size() ? listings.anchors[i] : none;
    };
    NatStats stats;
    stats.system = nat_counter_map(listings.main);
    stats.user = nat_counter_map(anchor(0));
    stats.nat = nat_counter_map(anchor(1));
    stats.fip = nat_counter_map(anchor(2));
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

// Keys in byte order, as line() writes them, so streamed and stored members have the same bytes.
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

// The pieces of a reply written from listings: what the reply writes around the members (held
// here), and the members where their listing keeps them.
class StatsPieces {
public:
    // pieces_ holds one view per member plus the glue between them.
    explicit StatsPieces(std::string_view before, std::size_t members) : pending_(before) {
        pieces_.reserve(members + 2 * 16 + 2);
    }

    // A listing's object under its name.
    struct Named {
        std::string_view key;
        const ListedCounters& table;
    };

    // Glue gathers in pending_ until a member piece or done() flushes it, so adjacent glue becomes
    // a single piece.
    void glue(std::string_view text) { pending_.append(text); }
    // The objects of `tables`, one after the other, separated by commas.
    void objects(std::span<const Named> tables) {
        for (std::size_t i = 0; i < tables.size(); ++i) {
            if (i > 0) glue(",");
            object(tables[i].key, tables[i].table);
        }
    }

    std::shared_ptr<const utils::SharedText> done(std::string_view after) {
        glue(after);
        flush();
        // The reported size counts the listings' blocks, the keeper and each glue string's
        // reserved bytes.
        std::size_t held = held_ + sizeof(Keeps);
        for (const auto& g : keeps_->glue) held += g.capacity();
        // The pieces are views; the Keeps handed along owns the blocks and glue they point into.
        return std::make_shared<const utils::SharedText>(std::move(pieces_), std::move(keeps_), held);
    }

private:
    // The object of `table`'s members.
    void object(std::string_view key, const ListedCounters& table) {
        json::append_string(pending_, key);
        pending_.append(":{");
        // Sharing the blocks keeps every member view valid after the ListedCounters itself is
        // gone.
        keeps_->blocks.push_back(table.blocks());
        held_ += table.text_bytes();
        bool first = true;
        table.for_each_member([&](std::string_view member, std::string_view with_comma) {
            // Flushing first puts the glue before this member in the pieces' order.
            flush();
            // The first member has no comma before it; each later one uses its stored leading
            // comma.
            pieces_.push_back(first ? member : with_comma);
            first = false;
        });
        pending_.push_back('}');
    }

    struct Keeps {
        std::vector<std::shared_ptr<const ListedCounters::Blocks>> blocks;
        // Strings that stay where they are as more come.
        std::deque<std::string> glue;
    };

    void flush() {
        if (pending_.empty()) return;
        // A deque keeps its elements in place as more are pushed, so views of earlier glue stay
        // valid.
        keeps_->glue.push_back(std::move(pending_));
        // The moved-from string is cleared so the next glue starts from a known empty state.
        pending_.clear();
        pieces_.push_back(keeps_->glue.back());
    }

    std::string pending_;
    std::vector<std::string_view> pieces_;
    // What the listings' blocks hold.
    std::size_t held_ = 0;
    std::shared_ptr<Keeps> keeps_ = std::make_shared<Keeps>();
};

const ListedCounters& listed_anchor(const CounterListings& listings, std::size_t i) {
    // A function-local static lets the returned reference outlive the call.
    static const ListedCounters none;
    return i < listings.anchors.size() ? listings.anchors[i] : none;
}

std::size_t members_of(const CounterListings& listings) {
    std::size_t n = listings.main.size();
    for (const auto& a : listings.anchors) n += a.size();
    return n;
}

}  // namespace

std::shared_ptr<const utils::SharedText> fw_stats_text(const CounterListings& listings, std::string_view before,
                                                       std::string_view after) {
    // The categories in byte order of their names, as the record's map holds them.
    std::array<std::size_t, kFwAnchors.size()> order{};
    // Sorting indexes instead of names keeps each name tied to its anchor slot; in byte order this
    // gives auto_service, default, emergency, local_gw, shared_pre, system, tcp_strict.
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [](std::size_t a, std::size_t b) { return std::string_view(kFwAnchors[a]) < std::string_view(kFwAnchors[b]); });
    std::vector<StatsPieces::Named> categories;
    // Slot 1 + i, since slot 0 is "user".
    for (const std::size_t i : order) categories.push_back({kFwAnchors[i], listed_anchor(listings, 1 + i)});
    StatsPieces out(before, members_of(listings));
    out.glue(R"({"categories":{)");
    out.objects(categories);
    out.glue("},");
    // "categories", "system" and "user" are in byte order, as write_fw_stats writes them.
    out.objects({{{"system", listings.main}, {"user", listed_anchor(listings, 0)}}});
    out.glue("}");
    return out.done(after);
}

std::shared_ptr<const utils::SharedText> nat_stats_text(const CounterListings& listings, std::string_view before,
                                                        std::string_view after) {
    StatsPieces out(before, members_of(listings));
    out.glue("{");
    // fip, nat, system, user is byte order, the order write_nat_stats writes them in.
    out.objects({{{"fip", listed_anchor(listings, 2)},
                  {"nat", listed_anchor(listings, 1)},
                  {"system", listings.main},
                  {"user", listed_anchor(listings, 0)}}});
    out.glue("}");
    return out.done(after);
}

std::size_t counter_build_bytes(std::size_t listing_bytes) {
    // Saturates instead of overflowing: with the factor of 4, 1000 bytes give 4000, and anything
    // above max / 4 gives the maximum.
    return listing_bytes > std::numeric_limits<std::size_t>::max() / kCounterBuildBytesPerListingByte
               ? std::numeric_limits<std::size_t>::max()
               : listing_bytes * kCounterBuildBytesPerListingByte;
}

void write_fw_stats(json::StreamWriter& w, const FwStats& s) {
    w.begin_object();
    w.key("categories");
    w.begin_object();
    // The categories map iterates in byte order of names, as fw_stats_text sorts them.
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
