#pragma once
// The UDP table loop: pf balances fast_udp services over one table per pool, so the daemon probes
// those members itself (send a text, expect a text back), keeps rise/fall health per member, and
// when a member flips rewrites the pool's table with the live members and kills the states of the
// members that went down.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "amqp/state.hpp"
#include "lb/evict.hpp"
#include "lb/model/ip_address.hpp"
#include "lb/probe/frame.hpp"
#include "lb/udp.hpp"
#include "pf/pfctl.hpp"
#include "utils/async/shutdown.hpp"

namespace zelkor::lb {

inline constexpr std::string_view kLbTableFile = "/tmp/zelkor_lb_table.tmp";
inline constexpr std::size_t kUdpProbeBufferSize = 2048;
inline constexpr int kUdpProbeSendAttempts = 3;

// Only Matched counts as up.
enum class UdpProbeOutcome { Matched, NoReply, Unexpected, SendRejected, EdgeSideFailure };

struct UdpProbeResult {
    std::string table;
    IpAddress address;
    UdpProbeOutcome outcome = UdpProbeOutcome::NoReply;

    friend bool operator==(const UdpProbeResult&, const UdpProbeResult&) = default;
};

// One member: the request as one datagram from `source` (or the unspecified address) port 0 to
// the destination, up to 3 send attempts, then one reply within `timeout` of the send, which
// matches when its first 2048 bytes, read as UTF-8, contain `expected`.
asio::awaitable<UdpProbeResult> probe_udp(std::string table, std::string request, std::string expected,
                                          IpAddress address, std::uint16_t port, std::optional<IpAddress> source,
                                          std::chrono::steady_clock::duration timeout);

// The addresses of the pool's ENABLED members whose entry is up or missing, in pool order.
std::vector<IpAddress> collect_live_members(const std::vector<Member>& members, const HealthMap<IpAddress>& health);

// The rise/fall rule over one table's observations; when some member flipped, the live members
// after the change and the flips.
struct TableHealthChange {
    std::vector<IpAddress> live;
    HealthFlips<IpAddress> flips;
};
std::optional<TableHealthChange> update_table_health(const UdpTarget& target, HealthMap<IpAddress>& health,
                                                     const std::vector<HealthObservation>& observations,
                                                     std::uint32_t rise, std::uint32_t fall);

// One EvictedMember per member that went down.
std::vector<EvictedMember> collect_evicted_members(const HealthFlips<IpAddress>& flips, const UdpTarget& target);

struct TableUpdate {
    std::string table;
    std::vector<IpAddress> live;

    friend bool operator==(const TableUpdate&, const TableUpdate&) = default;
};

// The table file, one address per line, written afresh (never through a planted file or link),
// then "pfctl -a lb -t <table> -T replace -f <file>".
pf::PfStatus replace_lb_table(pf::PfctlOps& ops, const std::string& table, const std::vector<IpAddress>& live,
                              const std::string& file = std::string(kLbTableFile));

// Blocking: every table rewrite (a failure is logged and the next table still done), then the
// state kills of the evicted members.
struct TableApplyOutcome {
    std::vector<std::string> failed_tables;
    pf::PfStatus kills;
};
TableApplyOutcome apply_table_updates(pf::PfctlOps& ops, const std::vector<TableUpdate>& updates,
                                      const std::vector<EvictedMember>& evicted,
                                      const std::string& file = std::string(kLbTableFile));
// The same, answering with the state kills' result.
pf::PfStatus replace_live_members(pf::PfctlOps& ops, const std::vector<TableUpdate>& updates,
                                  const std::vector<EvictedMember>& evicted);

// What pf has not taken yet for one table: a rewrite that failed, states whose kill failed. Kept
// and retried every round until pf takes it; forgotten when the configuration changes.
struct PendingTableChange {
    std::optional<std::vector<IpAddress>> live;
    std::vector<EvictedMember> evicted;
};

// The private state of the loop task.
struct TableProbeLoopState {
    std::map<std::string, HealthMap<IpAddress>> member_health;
    ProbeSchedule probe_schedule;
    GenerationTracker generation;
    std::map<std::string, PendingTableChange> pending;
    std::string table_file = std::string(kLbTableFile);
};

// One round: probe the due tables, apply the flips (and what is still pending) under the write
// side of deploy_lock, unless a deploy came in meanwhile.
asio::awaitable<void> run_table_probe_round(std::shared_ptr<amqp::DaemonState> state, TableProbeLoopState& loop);

// A round 1 s after the previous one ended, until shutdown.
asio::awaitable<void> run_table_probe_loop(std::shared_ptr<amqp::DaemonState> state, utils::ShutdownReceiver shutdown);

}  // namespace zelkor::lb
