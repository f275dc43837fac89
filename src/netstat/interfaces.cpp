#include "netstat/interfaces.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "json/text.hpp"
#include "utils/log.hpp"
#include "utils/log_text.hpp"
#include "utils/utf8.hpp"

namespace zelkor::netstat {
namespace {

constexpr std::array<std::string_view, 6> kColumns = {"Name", "Ipkts", "Idrop", "Ibytes", "Opkts", "Obytes"};
enum Column { kName, kIpkts, kIdrop, kIbytes, kOpkts, kObytes };

// Blank, \t, \n, \v, \f or \r; a table, as this test runs once per byte of the listing.
constexpr std::array<bool, 256> kSpace = [] {
    std::array<bool, 256> t{};
    for (const unsigned char c : {' ', '\t', '\n', '\v', '\f', '\r'}) t[c] = true;
    return t;
}();
bool is_space(char c) { return kSpace[static_cast<unsigned char>(c)]; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// Words separated by runs of white space, reusing `out`'s storage; stops after `limit` words,
// as the columns after the last one read are never looked at.
void split_words(std::string_view line, std::vector<std::string_view>& out,
                 std::size_t limit = std::numeric_limits<std::size_t>::max()) {
    out.clear();
    std::size_t i = 0;
    while (i < line.size() && out.size() < limit) {
        while (i < line.size() && is_space(line[i])) ++i;
        const std::size_t start = i;
        while (i < line.size() && !is_space(line[i])) ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
}

// An optional '+' and decimal digits that fit 64 bits. Up to 19 digits cannot overflow, so only
// longer words pay for the checks (the general helper divides once per digit).
std::optional<std::uint64_t> parse_counter(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    if (s.size() <= 19) {
        for (const char c : s) {
            const unsigned d = static_cast<unsigned char>(c - '0');
            if (d > 9) return std::nullopt;
            v = v * 10 + d;
        }
        return v;
    }
    for (const char c : s) {
        const unsigned d = static_cast<unsigned char>(c - '0');
        if (d > 9 || __builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, d, &v)) return std::nullopt;
    }
    return v;
}

// The first eight bytes of a name as a big-endian number, zero-padded: ordering by it agrees with
// the byte order of the names wherever it tells two apart, so most comparisons of the sort need
// no memcmp.
std::uint64_t name_prefix(std::string_view name) {
    std::uint64_t key = 0;
    const std::size_t n = std::min<std::size_t>(name.size(), 8);
    for (std::size_t i = 0; i < 8; ++i) {
        key = (key << 8) | (i < n ? static_cast<unsigned char>(name[i]) : 0u);
    }
    return key;
}

std::string quoted_list(std::span<const std::string_view> words) {
    std::string out = "[";
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i) out += ", ";
        out += json::quote_debug(words[i]);
    }
    return out + "]";
}

}  // namespace

std::uint64_t parse_netstat_counter(std::span<const std::string_view> words, std::size_t index,
                                    std::string_view iface, std::string_view column) {
    if (index < words.size()) {
        if (auto v = parse_counter(words[index])) return *v;
    }
    if (log::enabled(log::Level::Debug)) {
        const std::string word = index < words.size() ? fmt::format("Some({})", json::quote_debug(words[index])) : "None";
        log::debug(kLogNetstat, "Failed to parse {} for interface {}: {}", column, iface, word);
    }
    return 0;
}

namespace {

// Where the table's columns are, as its header line names them.
struct TableHeader {
    std::array<std::size_t, kColumns.size()> at{};
    // The words a data line needs: one past the last column read.
    std::size_t needed = 0;
    // The header's words, and where its Address column is (npos: none). FreeBSD leaves that
    // column blank for a link address with neither name nor address: a line one word short then,
    // whose columns after it come one word early.
    std::size_t words = 0;
    std::size_t address_at = std::string_view::npos;
};

// The header a line that begins with "Name" gives, or the warning that it names too few columns.
tl::expected<TableHeader, std::string> read_header(std::string_view line, std::vector<std::string_view>& words) {
    split_words(line, words);
    TableHeader header;
    for (std::size_t c = 0; c < kColumns.size(); ++c) {
        std::size_t i = 0;
        while (i < words.size() && words[i] != kColumns[c]) ++i;
        if (i == words.size()) {
            return tl::unexpected(fmt::format(
                "Unexpected netstat header: expected columns Name, Ipkts, Idrop, Ibytes, Opkts, Obytes; got: {}",
                quoted_list(words)));
        }
        header.at[c] = i;
        header.needed = std::max(header.needed, i + 1);
    }
    header.words = words.size();
    header.address_at = static_cast<std::size_t>(std::find(words.begin(), words.end(), "Address") - words.begin());
    if (header.address_at == words.size()) header.address_at = std::string_view::npos;
    return header;
}

constexpr std::string_view kNoHeaderLine = "No netstat header line found in output";

}  // namespace

std::size_t InterfaceTable::bytes() const { return names_.capacity() + entries_.capacity() * sizeof(Row); }

std::size_t InterfaceTable::count_reply_bytes() const {
    const auto digits = [](std::uint64_t v) {
        std::size_t n = 1;
        for (std::uint64_t p = 10; v >= p; p *= 10) {
            ++n;
            if (p > std::numeric_limits<std::uint64_t>::max() / 10) break;  // 20 digits
        }
        return n;
    };
    // Per interface: its name as a JSON string, then
    // :{"dropped":,"rx_bytes":,"rx_pkts":,"tx_bytes":,"tx_pkts":} and the five counters.
    constexpr std::size_t kAround = 59;
    std::size_t total = 2 + (entries_.empty() ? 0 : entries_.size() - 1);  // the braces, the commas
    std::string quoted;
    for (const auto& e : entries_) {
        quoted.clear();
        json::append_string(quoted, std::string_view(names_).substr(e.at, e.size));
        const auto& c = e.counters;
        total += quoted.size() + kAround + digits(c.dropped) + digits(c.rx_bytes) + digits(c.rx_pkts) +
                 digits(c.tx_bytes) + digits(c.tx_pkts);
    }
    return total;
}

InterfaceTableReader::InterfaceTableReader() : lines_("\n", [this](std::string_view l) { line(l); }) {}

void InterfaceTableReader::feed(std::string_view piece) {
    if (state_ == State::seeking) head_.add(piece);
    lines_.feed(piece);
}

utils::OutputSink InterfaceTableReader::sink() {
    return [this](std::string_view piece) { feed(piece); };
}

void InterfaceTableReader::finish() { lines_.finish(); }

Status InterfaceTableReader::check(std::string_view command) const {
    if (state_ == State::table) return {};
    return fail(fmt::format("{} printed no interface table: {}", command,
                            state_ == State::no_table ? warning_ : head_.quoted()));
}

void InterfaceTableReader::line(std::string_view raw) {
    const std::string_view line = trim(raw);
    if (state_ == State::seeking) {
        // Lines before the header are skipped.
        if (!line.starts_with("Name")) return;
        auto header = read_header(line, split_);
        if (!header) {
            state_ = State::no_table;
            warning_ = std::move(header.error());
            return;
        }
        at_ = header->at;
        needed_ = header->needed;
        words_ = header->words;
        address_at_ = header->address_at;
        head_ = {};
        state_ = State::table;
        return;
    }
    if (state_ != State::table || line.empty()) return;

    auto& words = split_;
    split_words(line, words, address_at_ == std::string_view::npos ? needed_ : words_);
    if (address_at_ != std::string_view::npos && words.size() + 1 == words_) {
        // The blank Address column: an empty word in its place puts the rest where it belongs.
        words.insert(words.begin() + static_cast<std::ptrdiff_t>(address_at_), std::string_view{});
    }
    if (words.size() < needed_) {
        log::debug(kLogNetstat, "Skipping short netstat line ({} parts, need at least {}): {}", words.size(), needed_,
                   line);
        return;
    }
    // netstat marks an interface that is down with a '*' after its name.
    std::string_view name = words[at_[kName]];
    if (name.size() > 1 && name.back() == '*') name.remove_suffix(1);
    // The names that a reply cannot carry as netstat printed them (a NUL, bytes that are no
    // UTF-8), made fit.
    const std::size_t at = table_.names_.size();
    if (utils::is_name_text(name)) {
        table_.names_.append(name);
    } else {
        table_.names_.append(utils::name_text(name));
    }
    name = std::string_view(table_.names_).substr(at);
    // The line has every column: only a word that is not a number takes the logging road.
    const auto counter = [&](Column column) {
        if (auto v = parse_counter(words[at_[column]])) return *v;
        return parse_netstat_counter(words, at_[column], name, kColumns[column]);
    };
    InterfaceCounters c;
    c.rx_pkts = counter(kIpkts);
    c.dropped = counter(kIdrop);
    c.rx_bytes = counter(kIbytes);
    c.tx_pkts = counter(kOpkts);
    c.tx_bytes = counter(kObytes);
    table_.entries_.push_back(InterfaceTable::Row{name_prefix(name), at, name.size(), c});
}

InterfaceTable InterfaceTableReader::table() && {
    if (state_ != State::table) {
        log::warn(kLogNetstat, "{}", state_ == State::no_table ? std::string_view(warning_) : kNoHeaderLine);
        return {};
    }
    auto& rows = table_.entries_;
    const std::string_view names = table_.names_;
    const auto name = [names](const InterfaceTable::Row& r) { return names.substr(r.at, r.size); };
    // Of the lines of one name the last one wins: ties go by where the name was kept, which is
    // the order the lines came in, so the sort needs no buffer of its own.
    std::sort(rows.begin(), rows.end(), [&](const InterfaceTable::Row& a, const InterfaceTable::Row& b) {
        if (a.prefix != b.prefix) return a.prefix < b.prefix;
        if (const int c = name(a).compare(name(b)); c != 0) return c < 0;
        return a.at < b.at;
    });
    std::size_t kept = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i + 1 < rows.size() && rows[i + 1].prefix == rows[i].prefix && name(rows[i + 1]) == name(rows[i])) continue;
        rows[kept++] = rows[i];
    }
    rows.resize(kept);
    table_.reply_bytes_ = table_.count_reply_bytes();
    return std::move(table_);
}

Status check_interface_table(std::string_view text, std::string_view command) {
    InterfaceTableReader reader;
    reader.feed(text);
    reader.finish();
    return reader.check(command);
}

InterfaceCounterMap parse_netstat_interfaces(std::string_view text) {
    InterfaceTableReader reader;
    reader.feed(text);
    reader.finish();
    const auto table = std::move(reader).table();
    InterfaceCounterMap out;
    table.for_each([&](const InterfaceTable::Entry& e) { out.emplace_hint(out.end(), std::string(e.name), e.counters); });
    return out;
}

nlohmann::json to_json(const InterfaceCounters& c) {
    return nlohmann::json{{"rx_bytes", c.rx_bytes}, {"tx_bytes", c.tx_bytes}, {"rx_pkts", c.rx_pkts},
                          {"tx_pkts", c.tx_pkts},   {"dropped", c.dropped}};
}

nlohmann::json to_json(const InterfaceCounterMap& counters) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [name, c] : counters) out[name] = to_json(c);
    return out;
}

namespace {

void write_counters(json::StreamWriter& w, const InterfaceCounters& c) {
    w.begin_object();
    w.key("dropped");
    w.number(c.dropped);
    w.key("rx_bytes");
    w.number(c.rx_bytes);
    w.key("rx_pkts");
    w.number(c.rx_pkts);
    w.key("tx_bytes");
    w.number(c.tx_bytes);
    w.key("tx_pkts");
    w.number(c.tx_pkts);
    w.end_object();
}

}  // namespace

void write_interface_counters(json::StreamWriter& w, const InterfaceTable& table) {
    w.begin_object();
    table.for_each([&](const InterfaceTable::Entry& e) {
        w.key(e.name);
        write_counters(w, e.counters);
    });
    w.end_object();
}

void write_interface_counters(json::StreamWriter& w, const InterfaceCounterMap& counters) {
    w.begin_object();
    for (const auto& [name, c] : counters) {
        w.key(name);
        write_counters(w, c);
    }
    w.end_object();
}

}  // namespace zelkor::netstat
