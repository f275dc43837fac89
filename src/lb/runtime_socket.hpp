#pragma once
// The client of haproxy's admin socket and the reader of its statistics table. Every exchange is
// blocking socket I/O (run it on the blocking pool), opens its own connection and keeps nothing
// between calls, so the queries and the probe loops may use it at the same time.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "lb/haproxy_config.hpp"

namespace zelkor::lb {

inline constexpr std::string_view kLbStatsTarget = "zelkor_edge_daemon::lb::stats";

// How long one connect, write or read may block before the exchange gives up.
inline constexpr std::chrono::milliseconds kHaproxySocketTimeout{5000};

// haproxy's "type" column.
inline constexpr std::uint8_t kStatTypeFrontend = 0;
inline constexpr std::uint8_t kStatTypeBackend = 1;
inline constexpr std::uint8_t kStatTypeServer = 2;

// One data line of "show stat", columns found by their header names.
struct HaproxyStatRow {
    std::string pxname;
    std::string svname;
    std::uint8_t type = 0;
    std::string status;
    std::string check_status;
    std::uint64_t scur = 0;
    std::uint64_t stot = 0;
    std::uint64_t rate = 0;
    std::uint64_t bin = 0;
    std::uint64_t bout = 0;
    std::optional<std::uint64_t> req_tot;
    std::uint64_t econ = 0;
    std::uint64_t eresp = 0;
    std::uint64_t wretr = 0;

    friend bool operator==(const HaproxyStatRow&, const HaproxyStatRow&) = default;
};

// Backend name → server name → up. One entry per row, frontend and backend rows included; a
// later row with the same pair wins.
using ServerStateMap = std::map<std::string, std::map<std::string, bool>, std::less<>>;

struct ServerCounters {
    std::uint64_t stot = 0;
    std::uint64_t econ = 0;
    std::uint64_t eresp = 0;
    std::uint64_t wretr = 0;

    friend bool operator==(const ServerCounters&, const ServerCounters&) = default;
};

// Backend name → server name → counters, filled like ServerStateMap.
using ServerCounterMap = std::map<std::string, std::map<std::string, ServerCounters>, std::less<>>;

// Connects to the admin socket, sends `request` whole and reads until haproxy closes; every step
// that blocks gives up after `timeout`, so a wedged haproxy holds its caller for a bounded time
// only. A connect to a full accept queue waits for room within that time too. The answer
// (invalid UTF-8 replaced) or the system error's text.
tl::expected<std::string, std::string> haproxy_exchange(std::string_view socket_path, std::string_view request,
                                                        std::chrono::milliseconds timeout = kHaproxySocketTimeout);

// Up: a status of two or more characters that begins with "UP", or exactly "no check".
bool haproxy_status_up(std::string_view status);

// The rows of a "show stat" answer in line order. Never fails: lines without pxname, svname or a
// readable type are dropped, other unreadable cells take their defaults.
std::vector<HaproxyStatRow> parse_show_stat(std::string_view text);

// The up flags of every row of a "show stat" answer.
ServerStateMap index_server_rows(std::string_view text);

// The whole answer to "show stat"; nothing when the exchange failed (one warning logged).
std::optional<std::string> read_haproxy_stats(std::string_view socket_path = kHaproxySocket,
                                              std::chrono::milliseconds timeout = kHaproxySocketTimeout);

// read_haproxy_stats, indexed; nothing exactly when the exchange failed.
std::optional<ServerStateMap> read_haproxy_server_states(std::string_view socket_path = kHaproxySocket,
                                                         std::chrono::milliseconds timeout = kHaproxySocketTimeout);

// One read of "show stat" giving both the up flags and the error counters of every row.
std::optional<std::pair<ServerStateMap, ServerCounterMap>> read_haproxy_server_counters(
    std::string_view socket_path = kHaproxySocket, std::chrono::milliseconds timeout = kHaproxySocketTimeout);

// "set server {backend}/{server} state ready|maint". True when haproxy answered with nothing
// but white space; a refusal or a failed exchange logs a warning and gives false.
bool set_server_state(std::string_view backend, std::string_view server, bool ready,
                      std::string_view socket_path = kHaproxySocket,
                      std::chrono::milliseconds timeout = kHaproxySocketTimeout);

}  // namespace zelkor::lb
