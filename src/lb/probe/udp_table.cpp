/*
 * Probes the members of each UDP pool table with a request datagram, folds the outcomes into
 * per-member rise/fall health, and pushes the resulting live lists and state kills into pf.
 * run_table_probe_round copies the desired configuration, probes every enabled member of each due
 * table, groups the outcomes by table, and turns each flip into a pending live list and evictions.
 * Pending changes are applied only under the write side of deploy_lock, and only when the
 * generation still matches the copy. Whatever pf does not take stays pending for a later round,
 * and a generation change clears health, schedule and pending state alike.
 */
#include "lb/probe/udp_table.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "pf/rule_file.hpp"
#include "utils/async/run_blocking.hpp"
#include "utils/async/task_set.hpp"
#include "utils/async/timeout.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"

namespace zelkor::lb {

namespace {

using udp = asio::ip::udp;

// Format of the log line spawn_probe writes when a probe task throws instead of returning a
// result.
constexpr std::string_view kProbeTaskFailed = "LB probe task failed: {}";

// An address with only its family set, bound with port 0 when the target gives no source, so the
// kernel picks the address and port.
IpAddress unspecified(bool v6) {
    IpAddress a;
    a.v6 = v6;
    return a;
}

struct Received {
    boost::system::error_code error;
    std::size_t size = 0;
};

// Errors come back as values through as_tuple instead of as exceptions; being its own coroutine
// lets with_timeout wrap the whole receive.
asio::awaitable<Received> receive_one(udp::socket& socket, std::array<char, kUdpProbeBufferSize>& buffer) {
    auto receiving = socket.async_receive(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    auto [error, size] = co_await std::move(receiving);
    co_return Received{error, size};
}

}  // namespace

asio::awaitable<UdpProbeResult> probe_udp(std::string table, std::string request, std::string expected,
                                          IpAddress address, std::uint16_t port, std::optional<IpAddress> source,
                                          std::chrono::steady_clock::duration timeout) {
    // Starts as NoReply, so a timeout or a failed receive leaves this outcome as it is.
    UdpProbeResult result{std::move(table), address, UdpProbeOutcome::NoReply};
    const udp::endpoint destination(to_asio_address(address), port);
    const std::string destination_text = to_string(SocketAddress{address, port});
    // The bind address takes the destination's family, so a v6 member is probed from a v6 socket.
    const IpAddress bind_address = source.value_or(unspecified(address.v6));
    const auto executor = co_await asio::this_coro::executor;

    std::optional<udp::socket> socket;
    // Each attempt opens a fresh socket. A bind or connect error ends at once with EdgeSideFailure
    // and is not retried; only a rejected send is retried. With kUdpProbeSendAttempts at 3,
    // attempts 1 and 2 log at debug and loop, and attempt 3 returns SendRejected.
    for (int attempt = 1;; ++attempt) {
        socket.emplace(executor);
        boost::system::error_code ec;
        socket->open(address.v6 ? udp::v6() : udp::v4(), ec);
        if (!ec) socket->bind(udp::endpoint(to_asio_address(bind_address), 0), ec);
        if (ec) {
            log::warn(kProbeTarget, "LB probe failed to bind the source {}: {}", to_string(SocketAddress{bind_address, 0}),
                      ec.message());
            result.outcome = UdpProbeOutcome::EdgeSideFailure;
            co_return result;
        }
        // Connecting fixes the peer, so the send and the receive need no endpoint and the kernel
        // delivers only datagrams from that address and port.
        socket->connect(destination, ec);
        if (ec) {
            log::warn(kProbeTarget, "LB probe failed to reach {}: {}", destination_text, ec.message());
            result.outcome = UdpProbeOutcome::EdgeSideFailure;
            co_return result;
        }
        auto sending = socket->async_send(asio::buffer(request), asio::as_tuple(asio::use_awaitable));
        auto [send_error, sent] = co_await std::move(sending);
        if (!send_error) break;
        // Closes the socket whose send failed before the next attempt opens a new one; on the last
        // attempt it simply drops it.
        socket.reset();
        if (attempt < kUdpProbeSendAttempts) {
            log::debug(kProbeTarget, "LB probe to {} rejected on send (attempt {} of {}): {}", destination_text, attempt,
                       kUdpProbeSendAttempts, send_error.message());
            continue;
        }
        log::warn(kProbeTarget, "LB probe to {} rejected on send after {} attempts: {}", destination_text,
                  kUdpProbeSendAttempts, send_error.message());
        result.outcome = UdpProbeOutcome::SendRejected;
        co_return result;
    }

    // The reply wait starts when the request is out; a datagram longer than the buffer is cut.
    auto buffer = std::make_unique<std::array<char, kUdpProbeBufferSize>>();
    // An empty optional means the timeout passed first; it is treated like a receive error and
    // keeps NoReply.
    auto waiting = utils::with_timeout(receive_one(*socket, *buffer), timeout);
    const std::optional<Received> received = co_await std::move(waiting);
    if (received && !received->error) {
        // Only the received bytes are read, and invalid UTF-8 is replaced rather than rejected.
        // The test is a substring search, so expected "PONG" matches a reply "PONG v2".
        const std::string text = utils::from_utf8_lossy(std::string_view(buffer->data(), received->size));
        result.outcome =
            text.find(expected) != std::string::npos ? UdpProbeOutcome::Matched : UdpProbeOutcome::Unexpected;
    }
    co_return result;
}

// A member with no health entry yet counts as live, so a member not judged so far stays in the
// table.
std::vector<IpAddress> collect_live_members(const std::vector<Member>& members, const HealthMap<IpAddress>& health) {
    std::vector<IpAddress> live;
    for (const auto& m : members) {
        if (m.admin_state != AdminState::Enabled) continue;
        const auto entry = health.find(m.ip);
        if (entry == health.end() || entry->second.up) live.push_back(m.ip);
    }
    return live;
}

std::optional<TableHealthChange> update_table_health(const UdpTarget& target, HealthMap<IpAddress>& health,
                                                     const std::vector<HealthObservation>& observations,
                                                     std::uint32_t rise, std::uint32_t fall) {
    // No flip means no table rewrite; the health map is still updated in place with the new
    // counts.
    auto flips = apply_observations(health, observations, rise, fall);
    if (flips.empty()) return std::nullopt;
    return TableHealthChange{collect_live_members(target.pool->members, health), std::move(flips)};
}

// Only down flips produce an entry. The member port and VIP are carried as text, and the member's
// own address is set only for sticky targets.
std::vector<EvictedMember> collect_evicted_members(const HealthFlips<IpAddress>& flips, const UdpTarget& target) {
    std::vector<EvictedMember> out;
    for (const auto& [address, up] : flips) {
        if (up) continue;
        out.push_back(EvictedMember{address.to_string(), std::to_string(target.member_port), target.vip.to_string(),
                                    target.sticky ? std::optional<IpAddress>(address) : std::nullopt});
    }
    return out;
}

// Every table is written through the same file path, one after another. A failed write becomes a
// config PfError and pfctl is not run.
pf::PfStatus replace_lb_table(pf::PfctlOps& ops, const std::string& table, const std::vector<IpAddress>& live,
                              const std::string& file) {
    std::string text;
    for (const auto& a : live) {
        text += a.to_string();
        text.push_back('\n');
    }
    if (auto written = pf::write_rule_file(file, text); !written) {
        return tl::unexpected(pf::PfError::config(fmt::format("write {}: {}", file, written.error().message)));
    }
    return ops.replace_table(std::string(kLbAnchor), table, file);
}

// Each table is replaced on its own, and a failed table is only recorded so the caller can keep it
// pending. The state kills run even when some rewrites failed.
TableApplyOutcome apply_table_updates(pf::PfctlOps& ops, const std::vector<TableUpdate>& updates,
                                      const std::vector<EvictedMember>& evicted, const std::string& file) {
    TableApplyOutcome outcome;
    for (const auto& u : updates) {
        if (auto replaced = replace_lb_table(ops, u.table, u.live, file); !replaced) {
            log::warn(kProbeLoopTarget, "Failed to replace live members of '{}': {}", u.table,
                      pf::display_pf_error(replaced.error()));
            outcome.failed_tables.push_back(u.table);
        }
    }
    outcome.kills = kill_evicted_states(ops, evicted);
    return outcome;
}

// Discards failed_tables, so a caller learns only whether the state kills succeeded.
pf::PfStatus replace_live_members(pf::PfctlOps& ops, const std::vector<TableUpdate>& updates,
                                  const std::vector<EvictedMember>& evicted) {
    return apply_table_updates(ops, updates, evicted).kills;
}

namespace {

// Folds a round's change of one table into what is pending for it: the newest live list wins; a
// member that came back up no longer needs its states killed.
void add_pending(PendingTableChange& pending, TableHealthChange change, std::vector<EvictedMember> evicted) {
    for (const auto& [address, up] : change.flips) {
        if (!up) continue;
        const std::string text = address.to_string();
        std::erase_if(pending.evicted, [&](const EvictedMember& m) { return m.address == text; });
    }
    // Any older pending live list is replaced by this round's.
    pending.live = std::move(change.live);
    pending.evicted.insert(pending.evicted.end(), std::make_move_iterator(evicted.begin()),
                           std::make_move_iterator(evicted.end()));
}

}  // namespace

asio::awaitable<void> run_table_probe_round(std::shared_ptr<amqp::DaemonState> state, TableProbeLoopState& loop) {
    auto copying = copy_desired_lb(state);
    const std::optional<DesiredLbCopy> copy = co_await std::move(copying);
    // Without a copy of the desired configuration the round does nothing, and its pending changes
    // wait for the next round.
    if (!copy) co_return;
    const std::vector<UdpTarget> targets = udp_targets(copy->data);
    // A new generation invalidates health counts, due times and pending changes, since they refer
    // to the old tables and members.
    if (loop.generation.changed(copy->generation)) {
        loop.member_health.clear();
        loop.probe_schedule.clear();
        loop.pending.clear();
    }

    // Taken once, so every table in this round is checked for being due against the same instant.
    const auto now = ProbeSchedule::Clock::now();
    auto results = std::make_shared<ProbeResults<UdpProbeResult>>();
    const auto executor = co_await asio::this_coro::executor;
    utils::TaskSet tasks(executor);
    for (const auto& t : targets) {
        // A target lacking a monitor or its send or receive text is never probed, so its table is
        // never rewritten here.
        if (t.monitor == nullptr || !t.monitor->send || !t.monitor->receive) continue;
        // take_if_due also records this round as the table's last probe; the interval is raised to
        // at least one second.
        if (!loop.probe_schedule.take_if_due(t.table, now, at_least_one_second(t.monitor->interval))) continue;
        const auto timeout = at_least_one_second(t.monitor->timeout);
        for (const auto& m : t.pool->members) {
            if (m.admin_state != AdminState::Enabled) continue;
            spawn_probe(tasks, probe_udp(t.table, *t.monitor->send, *t.monitor->receive, m.ip, t.probe_port, t.source,
                                         timeout),
                        results, kProbeTaskFailed);
        }
    }
    // Returns before taking the lock when nothing was probed and nothing is left to retry.
    if (tasks.empty() && loop.pending.empty()) co_return;
    if (!tasks.empty()) {
        auto draining = tasks.drain();
        co_await std::move(draining);
    }

    std::map<std::string, std::vector<std::pair<IpAddress, UdpProbeOutcome>>> by_table;
    for (auto& r : results->take()) by_table[r.table].emplace_back(r.address, r.outcome);
    for (const auto& [table, outcomes] : by_table) {
        // True when every probe of the table failed before its datagram could leave; those members
        // are still fed in as down observations below.
        const bool all_edge = std::all_of(outcomes.begin(), outcomes.end(), [](const auto& o) {
            return o.second == UdpProbeOutcome::EdgeSideFailure;
        });
        if (all_edge) {
            log::warn(kProbeLoopTarget,
                      "LB probes of table '{}' all failed on the edge side: check the pool snat address and the "
                      "routes to the members",
                      table);
        }
    }

    // Walks the targets rather than by_table to reach each table's monitor rise and fall; a table
    // not probed this round has no entry and is skipped.
    for (const auto& t : targets) {
        const auto found = by_table.find(t.table);
        if (found == by_table.end()) continue;
        std::vector<HealthObservation> observations;
        for (const auto& [address, outcome] : found->second) {
            observations.push_back(HealthObservation{address, outcome == UdpProbeOutcome::Matched});
        }
        auto change = update_table_health(t, loop.member_health[t.table], observations, t.monitor->rise, t.monitor->fall);
        if (!change) continue;
        for (const auto& [address, up] : change->flips) {
            log::info(kProbeLoopTarget, "LB member {} of table '{}' is {}", address.to_string(), t.table, up_down(up));
        }
        auto evicted = collect_evicted_members(change->flips, t);
        add_pending(loop.pending[t.table], std::move(*change), std::move(evicted));
    }
    // Nothing flipped and nothing left over: pf needs no change and the lock is not taken.
    if (loop.pending.empty()) co_return;

    // The write side keeps deploys (and the other loops) out until pf has the change.
    auto locking = state->deploy_lock.write();
    auto guard = co_await std::move(locking);
    // A deploy changed the configuration between the copy and the lock, so these lists describe
    // old tables. Pending is left as it is, and the next round's generation check clears it.
    if (guard->lb_generation != copy->generation) {
        log::debug(kProbeLoopTarget, "LB desired changed while probing, skipping round");
        co_return;
    }
    std::vector<TableUpdate> updates;
    std::vector<EvictedMember> evicted;
    for (const auto& t : targets) {
        const auto p = loop.pending.find(t.table);
        if (p == loop.pending.end()) continue;
        if (p->second.live) updates.push_back(TableUpdate{t.table, *p->second.live});
        evicted.insert(evicted.end(), p->second.evicted.begin(), p->second.evicted.end());
    }
    // share_guard keeps deploy_lock held while the blocking job runs; the job captures its own
    // copies of the updates and evictions.
    auto shared = amqp::share_guard(state, std::move(guard));
    std::shared_ptr<pf::PfctlOps> ops = state->pfctl_ops();
    auto job = [ops, updates, evicted, file = loop.table_file] { return apply_table_updates(*ops, updates, evicted, file); };
    std::optional<TableApplyOutcome> applied;
    std::exception_ptr failure;
    try {
        auto applying = utils::run_blocking(std::move(job), shared);
        applied = co_await std::move(applying);
    } catch (...) {
        failure = std::current_exception();
    }
    // Releases the lock as soon as pf is done, before the pending bookkeeping, which touches only
    // loop state.
    shared.reset();
    // On a thrown job nothing is cleared, so every pending change is retried next round.
    if (failure) {
        log::warn(kProbeLoopTarget, "LB table update task failed: {}", detail::task_error_text(failure));
        co_return;
    }
    // A table's pending live list is cleared only when pf took it; a failed table keeps it for the
    // next round.
    for (const auto& u : updates) {
        if (std::find(applied->failed_tables.begin(), applied->failed_tables.end(), u.table) ==
            applied->failed_tables.end()) {
            loop.pending[u.table].live.reset();
        }
    }
    // The kills succeed or fail as a whole: success clears the evictions of every table, and
    // failure keeps them all for a retry.
    if (applied->kills) {
        for (auto& [table, p] : loop.pending) p.evicted.clear();
    } else {
        log::warn(kProbeLoopTarget, "Failed to kill states of evicted members: {}",
                  pf::display_pf_error(applied->kills.error()));
    }
    // Drops the tables that have neither a live list nor an eviction left, so an empty pending map
    // lets later rounds return early.
    std::erase_if(loop.pending, [](const auto& entry) { return !entry.second.live && entry.second.evicted.empty(); });
}

// The loop state lives in this coroutine's frame and outlives every round, so the tick callback
// may capture it and the state by reference.
asio::awaitable<void> run_table_probe_loop(std::shared_ptr<amqp::DaemonState> state, utils::ShutdownReceiver shutdown) {
    TableProbeLoopState loop;
    auto ticking = run_probe_ticks(std::move(shutdown), [&state, &loop] { return run_table_probe_round(state, loop); });
    co_await std::move(ticking);
}

}  // namespace zelkor::lb
