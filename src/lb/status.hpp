#pragma once
// The load-balancer status and statistics replies, built from the desired configuration, one
// "show stat" answer of haproxy and the counters of the pf tables of the UDP pools. Nothing here
// changes haproxy, pf or the daemon state, and nothing fails: what cannot be read shows up as
// DOWN, UNKNOWN or a missing entry.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/stream.hpp"

#include "lb/model/records.hpp"
#include "lb/runtime_socket.hpp"
#include "lb/udp.hpp"
#include "pf/stats_source.hpp"

namespace zelkor::lb {

enum class LbState { Up, PartiallyUp, Down, Disabled, GracefulDisabled, Unknown };
// "UP", "PARTIALLY_UP", "DOWN", "DISABLED", "GRACEFUL_DISABLED", "UNKNOWN".
std::string_view lb_state_text(LbState state);

// pf table counters of one address, or their sum over a pool; a field is absent when its
// number could not be read.
struct TableCounters {
    std::optional<std::uint64_t> packets_in;
    std::optional<std::uint64_t> bytes_in;
    std::optional<std::uint64_t> packets_out;
    std::optional<std::uint64_t> bytes_out;

    friend bool operator==(const TableCounters&, const TableCounters&) = default;
};

// Member address → counters of one table.
using TableCounterMap = std::map<IpAddress, TableCounters>;
// Pool id → its table's counters.
using PoolTableCounters = std::map<std::string, TableCounterMap, std::less<>>;
// Member address → the ICMP probe loop's current error text.
using IcmpProbeErrors = std::map<IpAddress, std::string>;

struct LbRuntime {
    std::optional<std::string> haproxy_stats;
    PoolTableCounters table_counters;
};

// Nothing is asked when `data` is absent or disabled; otherwise one "show stat" and one table
// listing per UDP target.
LbRuntime read_lb_runtime(pf::StatsSource& source, const std::optional<LbData>& data,
                          std::string_view socket_path = kHaproxySocket);

// One listing per target, in order; a failed listing logs a warning and gives its pool an empty map.
PoolTableCounters read_table_counters(pf::StatsSource& source, const std::vector<UdpTarget>& targets);

// The listing of "pfctl -t T -T show -v": address lines, each followed by TAB-indented counter
// lines of which "In/Pass:" and "Out/Pass:" are read (pf::counter_after_label, the reader of
// every pfctl counter).
TableCounterMap parse_table_counters(std::string_view text);

// The state of one member and why it is down, when that is known.
std::pair<LbState, std::optional<std::string>> member_status(const Member& member, std::string_view pool_id,
                                                             bool udp_only, bool icmp, bool passive,
                                                             const std::vector<HaproxyStatRow>* rows,
                                                             const TableCounterMap* pool_counters);

// ---- the status reply ----

struct MemberStatus {
    IpAddress ip;
    std::uint16_t port = 0;
    LbState status = LbState::Unknown;
    std::optional<std::string> failure_cause;
    std::optional<std::string> probe_error;

    friend bool operator==(const MemberStatus&, const MemberStatus&) = default;
};

struct PoolStatus {
    std::string id;
    LbState status = LbState::Unknown;
    std::vector<MemberStatus> members;

    friend bool operator==(const PoolStatus&, const PoolStatus&) = default;
};

struct VirtualServerStatus {
    std::string id;
    LbState status = LbState::Unknown;

    friend bool operator==(const VirtualServerStatus&, const VirtualServerStatus&) = default;
};

struct LbStatus {
    LbState consolidated = LbState::Unknown;
    std::vector<VirtualServerStatus> virtual_servers;
    std::vector<PoolStatus> pools;

    friend bool operator==(const LbStatus&, const LbStatus&) = default;
};

LbStatus build_lb_status(const std::optional<LbData>& data, const std::optional<std::string>& haproxy_stats,
                         const PoolTableCounters& table_counters, const IcmpProbeErrors& icmp_probe_errors);

// ---- the statistics reply ----

struct VirtualServerStats {
    std::string id;
    std::uint64_t current_sessions = 0;
    std::uint64_t total_sessions = 0;
    std::uint64_t session_rate = 0;
    std::uint64_t rx_bytes = 0;
    std::uint64_t tx_bytes = 0;
    std::optional<std::uint64_t> http_requests_total;

    friend bool operator==(const VirtualServerStats&, const VirtualServerStats&) = default;
};

// A member of a pool haproxy serves.
struct HaproxyMemberCounters {
    std::uint64_t current_sessions = 0;
    std::uint64_t total_sessions = 0;
    std::uint64_t bytes_in = 0;
    std::uint64_t bytes_out = 0;

    friend bool operator==(const HaproxyMemberCounters&, const HaproxyMemberCounters&) = default;
};

struct MemberStats {
    IpAddress ip;
    std::uint16_t port = 0;
    // haproxy's counters, or the pf table's for a member of a UDP-only pool.
    std::variant<HaproxyMemberCounters, TableCounters> counters;

    friend bool operator==(const MemberStats&, const MemberStats&) = default;
};

struct PoolStats {
    std::string id;
    // The backend's current sessions, or the sum of the members' table counters of a UDP-only pool.
    std::variant<std::uint64_t, TableCounters> counters;
    std::vector<MemberStats> members;

    friend bool operator==(const PoolStats&, const PoolStats&) = default;
};

struct LbStats {
    std::vector<VirtualServerStats> virtual_servers;
    std::vector<PoolStats> pools;

    friend bool operator==(const LbStats&, const LbStats&) = default;
};

LbStats build_lb_stats(const std::optional<LbData>& data, const std::optional<std::string>& haproxy_stats,
                       const PoolTableCounters& table_counters);

// The replies as JSON values; every object's keys come out in byte order.
nlohmann::json lb_status_json(const LbStatus& status);
nlohmann::json lb_stats_json(const LbStats& stats);

// What building the status or statistics reply of `data` holds at its peak, about: the copy of
// the configuration, the table counters read, the reply record and the reply text, per member.
inline constexpr std::size_t kReplyBuildBytesPerMember = 384;
std::size_t reply_build_bytes(const std::optional<LbData>& data);

// The same replies written straight into their text as compact JSON, the bytes that the values
// above give through json::write_compact, without building them.
void write_lb_status(json::StreamWriter& w, const LbStatus& status);
void write_lb_stats(json::StreamWriter& w, const LbStats& stats);

}  // namespace zelkor::lb
