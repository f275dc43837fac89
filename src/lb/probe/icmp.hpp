#pragma once
// ICMP member probing: one echo request (ICMPv6 for IPv6 members) per member address of a due
// pool whose monitor has the type ICMP. The probes running at once share one raw socket per
// family, so a round of any size holds two descriptors and reads each reply once; replies are
// told apart from other programs' pings by source, identifier, sequence number and payload.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "amqp/state.hpp"
#include "lb/model/ip_address.hpp"
#include "lb/model/records.hpp"
#include "lb/probe/frame.hpp"
#include "lb/probe/haproxy_link.hpp"
#include "utils/async/shutdown.hpp"

namespace zelkor::lb {

inline constexpr std::string_view kIcmpProbePayload = "zelkor-edge-probe";
inline constexpr std::size_t kIcmpEchoRequestSize = 8 + kIcmpProbePayload.size();

enum class IcmpOutcome { Reply, NoReply, Unavailable };

struct IcmpProbeResult {
    std::string pool_id;
    IpAddress address;
    IcmpOutcome outcome = IcmpOutcome::NoReply;
    // With Unavailable only: "ICMP probe unavailable ({step})".
    std::optional<std::string> message;

    friend bool operator==(const IcmpProbeResult&, const IcmpProbeResult&) = default;
};

// The identifiers of the echo requests: each probe takes the current value and advances it,
// wrapping from 65535 to 0.
class IcmpIdentifierCounter {
public:
    explicit IcmpIdentifierCounter(std::uint16_t start = 1) : next_(start) {}
    std::uint16_t next() { return next_.fetch_add(1, std::memory_order_relaxed); }

private:
    std::atomic<std::uint16_t> next_;
};

// The one counter all ICMP probes of the process share.
std::uint16_t next_icmp_identifier();

// The 25-byte echo request: type 8 (IPv4) or 128 (ICMPv6), code 0, checksum (IPv4: RFC 1071 over
// the whole message; ICMPv6: 0, the kernel fills it in), identifier, sequence, payload.
std::vector<std::uint8_t> build_echo_request(bool v6, std::uint16_t identifier, std::uint16_t sequence);

// True for an echo reply to our request: IPv4 data may start with the IP header, whose length is
// honoured; then type 0 (IPv4) or 129 (ICMPv6), the identifier and sequence, and the payload.
bool is_probe_echo_reply(bool v6, std::span<const std::uint8_t> data, std::uint16_t identifier,
                         std::uint16_t sequence);

// One echo request and the wait for its reply, at most `timeout`. Never throws for a socket
// failure: a failure before or while sending gives Unavailable. Runs on a strand (a task of a
// TaskSet, block_on), to which the reply is handed.
asio::awaitable<IcmpProbeResult> probe_icmp(std::string pool_id, IpAddress address,
                                            std::chrono::steady_clock::duration timeout);

// Pools of an enabled configuration whose monitor has the type ICMP, in configuration order.
std::vector<const Pool*> icmp_monitored_pools(const LbData& data);

// The addresses of a pool's ENABLED members, once each, in ascending order (IPv4 before IPv6).
std::vector<IpAddress> icmp_probe_set(const Pool& pool);

// How the loop probes one address; the daemon's is probe_icmp. A replacement must not be a lambda
// with captures: the coroutine it starts would outlive them.
using IcmpProbeFn =
    std::function<asio::awaitable<IcmpProbeResult>(std::string, IpAddress, std::chrono::steady_clock::duration)>;

// The ICMP loop's private state and one round of it (the task runs a round every tick).
class IcmpProbeLoop {
public:
    using Clock = std::chrono::steady_clock;

    IcmpProbeLoop(std::shared_ptr<amqp::DaemonState> state, std::shared_ptr<ProbeHaproxy> haproxy,
                  IcmpProbeFn probe = &probe_icmp, std::function<Clock::time_point()> clock = &Clock::now);

    // Never throws for anything a probe, haproxy or the configuration does.
    asio::awaitable<void> round();

    const std::map<std::string, HealthMap<IpAddress>>& member_health() const { return member_health_; }

private:
    std::shared_ptr<amqp::DaemonState> state_;
    std::shared_ptr<ProbeHaproxy> haproxy_;
    IcmpProbeFn probe_;
    std::function<Clock::time_point()> clock_;
    std::map<std::string, HealthMap<IpAddress>> member_health_;
    ProbeSchedule schedule_;
    GenerationTracker generation_;
};

// A round every second until shutdown; started once per process.
asio::awaitable<void> run_icmp_probe_loop(std::shared_ptr<amqp::DaemonState> state, utils::ShutdownReceiver shutdown,
                                          std::shared_ptr<ProbeHaproxy> haproxy = admin_socket_haproxy());

}  // namespace zelkor::lb
