#include "netstat/interfaces.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

#include "json/text.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace zelkor::netstat {
namespace {

constexpr std::array<std::string_view, 6> kColumns = {"Name", "Ipkts", "Idrop", "Ibytes", "Opkts", "Obytes"};
enum Column { kName, kIpkts, kIdrop, kIbytes, kOpkts, kObytes };

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// Words separated by runs of white space, reusing `out`'s storage.
void split_words(std::string_view line, std::vector<std::string_view>& out) {
    out.clear();
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_space(line[i])) ++i;
        const std::size_t start = i;
        while (i < line.size() && !is_space(line[i])) ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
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
        if (auto v = utils::parse_unsigned(words[index], UINT64_MAX)) return *v;
    }
    if (log::enabled(log::Level::Debug)) {
        const std::string word = index < words.size() ? fmt::format("Some({})", json::quote_debug(words[index])) : "None";
        log::debug(kLogNetstat, "Failed to parse {} for interface {}: {}", column, iface, word);
    }
    return 0;
}

InterfaceCounterMap parse_netstat_interfaces(std::string_view text) {
    InterfaceCounterMap out;
    std::array<std::size_t, kColumns.size()> at{};
    std::size_t needed = 0;
    bool header = false;
    std::vector<std::string_view> words;
    // Rows are gathered as views, then put into the map in name order: one insertion at the end
    // per name instead of a search of the map per line.
    std::vector<std::pair<std::string_view, InterfaceCounters>> rows;

    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = trim(text.substr(pos, end - pos));
        pos = end + 1;
        if (line.empty()) continue;

        if (!header) {
            if (!line.starts_with("Name")) continue;
            header = true;
            split_words(line, words);
            for (std::size_t c = 0; c < kColumns.size(); ++c) {
                std::size_t i = 0;
                while (i < words.size() && words[i] != kColumns[c]) ++i;
                if (i == words.size()) {
                    log::warn(kLogNetstat,
                              "Unexpected netstat header: expected columns Name, Ipkts, Idrop, Ibytes, Opkts, Obytes; "
                              "got: {}",
                              quoted_list(words));
                    return out;
                }
                at[c] = i;
                needed = std::max(needed, i + 1);
            }
            continue;
        }

        split_words(line, words);
        if (words.size() < needed) {
            log::debug(kLogNetstat, "Skipping short netstat line ({} parts, need at least {}): {}", words.size(), needed,
                       line);
            continue;
        }
        const std::string_view name = words[at[kName]];
        InterfaceCounters c;
        c.rx_pkts = parse_netstat_counter(words, at[kIpkts], name, "Ipkts");
        c.dropped = parse_netstat_counter(words, at[kIdrop], name, "Idrop");
        c.rx_bytes = parse_netstat_counter(words, at[kIbytes], name, "Ibytes");
        c.tx_pkts = parse_netstat_counter(words, at[kOpkts], name, "Opkts");
        c.tx_bytes = parse_netstat_counter(words, at[kObytes], name, "Obytes");
        rows.emplace_back(name, c);
    }
    if (!header) log::warn(kLogNetstat, "No netstat header line found in output");
    // Stable: of the lines of one name, the last one is inserted last and wins.
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i + 1 < rows.size() && rows[i + 1].first == rows[i].first) continue;
        out.emplace_hint(out.end(), std::string(rows[i].first), rows[i].second);
    }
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

}  // namespace zelkor::netstat
