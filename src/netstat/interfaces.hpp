#pragma once
// Per-interface traffic counters from FreeBSD's `netstat -biW -f link` listing (-W: whole names;
// a '*' after a name marks an interface that is down and is no part of it).

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/stream.hpp"
#include "utils/command.hpp"
#include "utils/error.hpp"
#include "utils/log_text.hpp"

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

// The counters of netstat's table as a reply needs them: one entry per interface, in byte order of
// the names, the names side by side in one text. What it holds is the names and 64 bytes an
// interface, never the lines they were read from.
class InterfaceTable {
public:
    struct Entry {
        std::string_view name;
        const InterfaceCounters& counters;
    };

    std::size_t size() const { return entries_.size(); }
    // The bytes it holds.
    std::size_t bytes() const;
    // The bytes of its JSON object (write_interface_counters), to lay its text out at once.
    std::size_t reply_bytes() const { return reply_bytes_; }
    template <class F>
    void for_each(F&& f) const {
        for (const auto& e : entries_) f(Entry{std::string_view(names_).substr(e.at, e.size), e.counters});
    }

private:
    friend class InterfaceTableReader;
    struct Row {
        std::uint64_t prefix;  // the first eight bytes of the name, for the sort
        std::size_t at;
        std::size_t size;
        InterfaceCounters counters;
    };
    std::size_t count_reply_bytes() const;

    std::string names_;
    std::vector<Row> entries_;
    std::size_t reply_bytes_ = 2;
};

// Reads netstat's interface table as netstat prints it, piece by piece (an OutputSink), keeping
// of each line only the interface's name and counters: what the listing costs is its table, not
// its text. Reads as parse_netstat_interfaces does, with the same debug logs.
class InterfaceTableReader {
public:
    InterfaceTableReader();
    InterfaceTableReader(const InterfaceTableReader&) = delete;
    InterfaceTableReader& operator=(const InterfaceTableReader&) = delete;

    void feed(std::string_view piece);
    // A sink that feeds this reader (which must outlive its use).
    utils::OutputSink sink();
    // The listing has ended: its last line, when it has no line feed, is read.
    void finish();
    // check_interface_table of what was read.
    Status check(std::string_view command) const;
    // The table read (empty, with the warning parse_netstat_interfaces logs, when there was none).
    InterfaceTable table() &&;

private:
    void line(std::string_view line);

    enum class State { seeking, table, no_table };
    State state_ = State::seeking;
    // Until the header comes: what an error names the listing by.
    log::QuotedHead head_;
    std::string warning_;
    std::array<std::size_t, 6> at_{};
    std::size_t needed_ = 0;
    std::size_t words_ = 0;
    std::size_t address_at_ = std::string_view::npos;
    std::vector<std::string_view> split_;
    InterfaceTable table_;
    utils::OutputItems lines_;
};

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
void write_interface_counters(json::StreamWriter& w, const InterfaceTable& table);

}  // namespace zelkor::netstat
