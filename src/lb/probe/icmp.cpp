/*
 * Builds, sends and recognises ICMP echo probes, and runs one round of the ICMP loop. probe_icmp
 * takes the per-family EchoSocket and registers an expectation on it together with a timer. It
 * sends the request with sendto on the socket's descriptor and then waits on the timer until an
 * answer is recorded, the deadline passes or the coroutine is cancelled. A round copies the
 * desired configuration and reads haproxy's server table. It then probes every enabled address of
 * each due pool concurrently. Unavailable probes go into the shared icmp_health map under its
 * mutex, and the other outcomes go to member health, then reconciliation, then
 * apply_server_updates.
 */
#include "lb/probe/icmp.hpp"

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <utility>
#include <variant>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "lb/probe/echo_socket.hpp"
#include "utils/async/run_blocking.hpp"
#include "utils/async/task_set.hpp"
#include "utils/async/timeout.hpp"
#include "utils/log.hpp"

namespace zelkor::lb {

namespace {

// Starts at 1 and is shared by every probe in the process, so probes running at once get distinct
// identifiers until 65536 identifiers have been handed out.
IcmpIdentifierCounter g_identifiers;

// Sums the data as big-endian 16-bit words, padding an odd last byte as a high byte, then folds
// carries back in and complements; e.g. bytes 08 00 sum to 0x0800, giving 0xF7FF, and a sum of
// 0x1FFFE folds to 0xFFFF.
std::uint16_t internet_checksum(std::span<const std::uint8_t> data) {
    std::uint32_t sum = 0;
    std::size_t i = 0;
    for (; i + 1 < data.size(); i += 2) sum += (std::uint32_t(data[i]) << 8) | data[i + 1];
    if (i < data.size()) sum += std::uint32_t(data[i]) << 8;
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

// Big-endian; the caller must have checked that at + 1 is inside the span.
std::uint16_t read16(std::span<const std::uint8_t> data, std::size_t at) {
    return static_cast<std::uint16_t>((data[at] << 8) | data[at + 1]);
}

// The log line carries the system error text, while the result's message names only the failing
// step.
IcmpProbeResult unavailable(std::string pool_id, const IpAddress& address, std::string_view step,
                            std::string_view error) {
    log::warn(kProbeTarget, "ICMP probe of {} {}: {}", address.to_string(), step, error);
    return IcmpProbeResult{std::move(pool_id), address, IcmpOutcome::Unavailable,
                           fmt::format("ICMP probe unavailable ({})", step)};
}

}  // namespace

std::uint16_t next_icmp_identifier() { return g_identifiers.next(); }

std::vector<std::uint8_t> build_echo_request(bool v6, std::uint16_t identifier, std::uint16_t sequence) {
    // Zero-filled, so the code byte is 0 and the checksum field is 0 while the checksum is
    // computed over the whole message.
    std::vector<std::uint8_t> packet(kIcmpEchoRequestSize, 0);
    packet[0] = v6 ? 128 : 8;
    packet[4] = static_cast<std::uint8_t>(identifier >> 8);
    packet[5] = static_cast<std::uint8_t>(identifier);
    packet[6] = static_cast<std::uint8_t>(sequence >> 8);
    packet[7] = static_cast<std::uint8_t>(sequence);
    std::memcpy(packet.data() + 8, kIcmpProbePayload.data(), kIcmpProbePayload.size());
    if (!v6) {
        const std::uint16_t sum = internet_checksum(packet);
        packet[2] = static_cast<std::uint8_t>(sum >> 8);
        packet[3] = static_cast<std::uint8_t>(sum);
    }
    return packet;
}

bool is_probe_echo_reply(bool v6, std::span<const std::uint8_t> data, std::uint16_t identifier,
                         std::uint16_t sequence) {
    // IPv4 raw sockets can deliver the IP header in front of the ICMP message; a version nibble of
    // 4 marks it, and its length is the low nibble in 32-bit words, e.g. 0x45 gives 20 bytes to
    // skip.
    if (!v6 && !data.empty() && (data[0] >> 4) == 4) {
        const std::size_t header = std::size_t(data[0] & 0x0f) * 4;
        if (data.size() < header) return false;
        data = data.subspan(header);
    }
    // The 8-byte ICMP header must be present before type, identifier and sequence are read.
    if (data.size() < 8) return false;
    if (data[0] != (v6 ? 129 : 0)) return false;
    if (read16(data, 4) != identifier || read16(data, 6) != sequence) return false;
    // A matching header is not enough: the full 8 + payload bytes must be there before the payload
    // is compared at offset 8.
    if (data.size() < kIcmpEchoRequestSize) return false;
    return std::memcmp(data.data() + 8, kIcmpProbePayload.data(), kIcmpProbePayload.size()) == 0;
}

asio::awaitable<IcmpProbeResult> probe_icmp(std::string pool_id, IpAddress address,
                                            std::chrono::steady_clock::duration timeout) {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    // Yields either an OpenFailure naming the step and error, or the shared socket for the address
    // family.
    auto acquired = EchoSocket::acquire(executor, address.v6);
    if (const auto* failed = std::get_if<EchoSocket::OpenFailure>(&acquired)) {
        co_return unavailable(std::move(pool_id), address, failed->step, failed->error);
    }
    const std::shared_ptr<EchoSocket> socket = std::get<std::shared_ptr<EchoSocket>>(std::move(acquired));

    // The sequence is the constant kEchoSequence, so the identifier is what tells concurrent
    // probes' replies apart.
    const std::uint16_t identifier = next_icmp_identifier();
    const auto request = build_echo_request(address.v6, identifier, kEchoSequence);
    // Value-initialised, so port, flow and scope fields stay zero.
    sockaddr_storage target{};
    socklen_t target_length = 0;
    if (address.v6) {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(target);
        in6.sin6_family = AF_INET6;
        std::memcpy(&in6.sin6_addr, address.bytes.data(), 16);
        target_length = sizeof(sockaddr_in6);
    } else {
        auto& in4 = reinterpret_cast<sockaddr_in&>(target);
        in4.sin_family = AF_INET;
        std::memcpy(&in4.sin_addr, address.bytes.data(), 4);
        target_length = sizeof(sockaddr_in);
    }
    auto timer = std::make_shared<asio::steady_timer>(executor);
    // The expectation is registered before sending, so a reply is matched however quickly it
    // arrives.
    const auto wait = socket->expect(address, identifier, executor, timer);
    ssize_t sent = -1;
    // sendto is retried when a signal interrupts it.
    do {
        sent = ::sendto(socket->fd(), request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&target),
                        target_length);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
        const int err = errno;
        // The expectation is dropped on every exit path, here before returning Unavailable.
        socket->forget(wait);
        co_return unavailable(std::move(pool_id), address, "send", std::strerror(err));
    }

    // A time-out too large for the clock means no deadline.
    const auto now = std::chrono::steady_clock::now();
    // now + timeout would overflow the clock for a huge time-out, so the comparison is done as
    // timeout < max - now.
    if (timeout < std::chrono::steady_clock::time_point::max() - now) {
        timer->expires_at(now + timeout);
    } else {
        timer->expires_at(std::chrono::steady_clock::time_point::max());
    }
    // The answer may already be recorded before the first wait.
    std::optional<bool> answer = socket->answered(*wait);
    while (!answer) {
        boost::system::error_code ec;
        co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        answer = socket->answered(*wait);
        // An ec other than operation_aborted means the timer expired (or failed), and the loop
        // ends with whatever answer exists, possibly none.
        if (answer || ec != asio::error::operation_aborted) break;  // answered, or the time-out
        const auto cancellation = co_await asio::this_coro::cancellation_state;
        // An aborted wait while this coroutine's own cancellation is set means the probe itself is
        // cancelled: forget the expectation and propagate as an exception.
        if (cancellation.cancelled() != asio::cancellation_type::none) {
            socket->forget(wait);
            throw boost::system::system_error(ec);
        }
        // A wake-up posted for nothing (the answer had been looked at already): the deadline stands.
    }
    socket->forget(wait);
    // Starts as NoReply, which stays for a time-out (no answer); a true answer is a Reply and a
    // false one is a receive error, logged but still NoReply.
    IcmpProbeResult result{std::move(pool_id), address, IcmpOutcome::NoReply, std::nullopt};
    if (answer && *answer) result.outcome = IcmpOutcome::Reply;
    if (answer && !*answer) {
        log::warn(kProbeTarget, "ICMP probe of {} recv error: {}", address.to_string(), socket->error_of(*wait));
    }
    co_return result;
}

// A disabled configuration yields no pools.
std::vector<const Pool*> icmp_monitored_pools(const LbData& data) {
    std::vector<const Pool*> pools;
    if (!data.enabled) return pools;
    for (const auto& pool : data.pools)
        if (pool.monitor && pool.monitor->type == MonitorType::Icmp) pools.push_back(&pool);
    return pools;
}

std::vector<IpAddress> icmp_probe_set(const Pool& pool) {
    // The set drops duplicate member addresses and yields them sorted; members in any other admin
    // state are skipped.
    std::set<IpAddress> addresses;
    for (const auto& member : pool.members)
        if (member.admin_state == AdminState::Enabled) addresses.insert(member.ip);
    return {addresses.begin(), addresses.end()};
}

IcmpProbeLoop::IcmpProbeLoop(std::shared_ptr<amqp::DaemonState> state, std::shared_ptr<ProbeHaproxy> haproxy,
                             IcmpProbeFn probe, std::function<Clock::time_point()> clock)
    : state_(std::move(state)), haproxy_(std::move(haproxy)), probe_(std::move(probe)), clock_(std::move(clock)) {}

asio::awaitable<void> IcmpProbeLoop::round() {
    auto copying = copy_desired_lb(state_);
    auto desired = co_await std::move(copying);
    // Without a desired configuration, or without ICMP-monitored pools, the round does nothing.
    if (!desired) co_return;
    const auto targets = icmp_monitored_pools(desired->data);
    if (targets.empty()) co_return;
    // A new generation clears the schedule, so every pool of the new configuration is due at once.
    if (generation_.changed(desired->generation)) schedule_.clear();

    auto read = [haproxy = haproxy_] { return haproxy->read_server_states(); };
    // Runs the blocking read off the executor; when haproxy cannot be read, no probes are sent
    // this round.
    auto reading = read_haproxy_or_nothing(std::move(read));
    const std::optional<ServerStateMap> haproxy_states = co_await std::move(reading);
    if (!haproxy_states) co_return;

    // One timestamp serves the due check of every pool in the round.
    const auto now = clock_();
    // Shared so each spawned probe task can add its result after this frame has moved on.
    auto results = std::make_shared<ProbeResults<IcmpProbeResult>>();
    {
        // The TaskSet lives only in this block; drain waits for every spawned probe before the
        // results are read.
        utils::TaskSet tasks(co_await asio::this_coro::executor);
        for (const Pool* pool : targets) {
            // take_if_due both decides and records, so a pool that is due is not due again until
            // its interval has passed.
            if (!schedule_.take_if_due(pool->id, now, pool_interval(*pool))) continue;
            const auto timeout = at_least_one_second(pool->monitor->timeout);
            for (const auto& address : icmp_probe_set(*pool))
                spawn_probe(tasks, probe_(pool->id, address, timeout), results, "ICMP probe task failed: {}");
        }
        co_await tasks.drain();
    }

    // Results per pool id in byte order, each pool's in the order its probes finished.
    std::map<std::string, std::vector<IcmpProbeResult>> by_pool;
    // Grouping by pool id in a std::map fixes the pool order that the error and observation steps
    // follow.
    for (auto& result : results->take()) by_pool[result.pool_id].push_back(std::move(result));
    std::map<std::string, std::vector<HealthObservation>> observations;
    {
        // icmp_health is shared daemon state, so it is updated only under icmp_health_mu.
        std::lock_guard lock(state_->icmp_health_mu);
        auto& errors = state_->icmp_health;
        for (const auto& [pool_id, pool_results] : by_pool) {
            for (const auto& result : pool_results) {
                // An unavailable probe is no observation: the member's health stays as it was, and
                // only the error text is recorded for its address.
                if (result.outcome == IcmpOutcome::Unavailable) {
                    // Results from unavailable() always carry a message; the empty fallback covers
                    // a replacement probe function that does not set one.
                    errors.insert_or_assign(result.address, result.message.value_or(""));
                    continue;
                }
                errors.erase(result.address);
                observations[pool_id].push_back({result.address, result.outcome == IcmpOutcome::Reply});
            }
        }
        // Errors are pruned to addresses still enabled in some ICMP pool this round; errors are
        // keyed by address alone, so one address shared by two pools has a single entry.
        if (!errors.empty()) {
            std::set<IpAddress> enabled;
            for (const Pool* pool : targets)
                for (const auto& m : pool->members)
                    if (m.admin_state == AdminState::Enabled) enabled.insert(m.ip);
            std::erase_if(errors, [&](const auto& entry) { return !enabled.contains(entry.first); });
        }
    }

    // The monitor's fall count is the threshold handed to observe_pools for changing a member's up
    // or down state.
    observe_pools(
        targets, member_health_, observations, member_address_key, [](const Pool& pool) { return pool.monitor->fall; },
        [](const IpAddress& address, const std::string& pool_id, bool up) {
            log::info(kProbeLoopTarget, "LB ICMP member {} of backend '{}' is {}", address.to_string(), pool_id, up_down(up));
        });

    // Compares the updated member health with the server states read before probing, yielding only
    // the "set server" changes needed.
    auto updates = reconcile_server_states(targets, member_health_, *haproxy_states, member_address_key);
    auto applying = apply_server_updates(state_, desired->generation, haproxy_,  std::move(updates),
                                         ApplyTexts{"LB desired changed while ICMP probing, skipping round",
                                                    "ICMP state update task failed: {}"});
    co_await std::move(applying);
}

asio::awaitable<void> run_icmp_probe_loop(std::shared_ptr<amqp::DaemonState> state, utils::ShutdownReceiver shutdown,
                                          std::shared_ptr<ProbeHaproxy> haproxy) {
    // The loop lives in this coroutine frame, and the lambda captures it by reference, which holds
    // because the frame awaits run_probe_ticks to its end.
    IcmpProbeLoop loop(std::move(state), std::move(haproxy));
    auto ticking = run_probe_ticks(std::move(shutdown), [&loop] { return loop.round(); });
    co_await std::move(ticking);
}

}  // namespace zelkor::lb
