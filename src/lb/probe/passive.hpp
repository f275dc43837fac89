#pragma once
// Passive member health: a pool whose monitor sets `max_fails` is judged from the traffic haproxy
// sends each member (counter differences between rounds); a member taken out is probed actively
// (a TCP connect, or an HTTP/1.0 request for HTTP monitors) until it comes back.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lb/model/records.hpp"
#include "lb/probe/frame.hpp"
#include "lb/probe/haproxy_link.hpp"
#include "utils/async/shutdown.hpp"

namespace zelkor::lb {

struct PassiveProbeResult {
    std::string pool_id;
    SocketAddress address;
    bool ok = false;

    friend bool operator==(const PassiveProbeResult&, const PassiveProbeResult&) = default;
};

// The probe settings of a due pool, from its monitor.
struct PassiveProbeSettings {
    std::chrono::seconds timeout{1};        // max(timeout, 1)
    std::string method = "GET";             // `method`, else GET
    std::string path = "/";                 // `url`, else /
    std::vector<std::uint32_t> expect;      // `expect_status`, else empty: 200 to 399
    bool http = false;                      // an HTTP monitor; every other type gets a TCP connect
};
PassiveProbeSettings passive_probe_settings(const Monitor& monitor);

// Pools of an enabled configuration whose monitor sets `max_fails`, whatever its type.
std::vector<const Pool*> passive_monitored_pools(const LbData& data);

// The verdict of one passive judgement from the counter growth since the previous one: up when
// the clean sessions (stot less econ and eresp) outnumber the retries, down when there were
// errors, none otherwise.
std::optional<bool> judge_passive_deltas(std::uint64_t stot, std::uint64_t econ, std::uint64_t eresp,
                                         std::uint64_t wretr);

// Growth of one counter; a counter that went backwards (haproxy restarted) grew by 0.
inline std::uint64_t counter_growth(std::uint64_t previous, std::uint64_t current) {
    return current > previous ? current - previous : 0;
}

// judge_passive_deltas over two readings of anything with stot, econ, eresp and wretr.
template <class Counters>
std::optional<bool> judge_passive(const Counters& previous, const Counters& current) {
    return judge_passive_deltas(counter_growth(previous.stot, current.stot), counter_growth(previous.econ, current.econ),
                                counter_growth(previous.eresp, current.eresp),
                                counter_growth(previous.wretr, current.wretr));
}

// "{method} {path} HTTP/1.0", "Host: {address}" (an IPv6 address in brackets), "Connection: close".
std::string http_probe_request(const IpAddress& address, std::string_view method, std::string_view path);

// The status of a response's first segment: the second whitespace-separated word as an unsigned
// 32-bit decimal (an optional leading "+"); nothing when there is none or it does not parse.
std::optional<std::uint32_t> parse_http_status(std::string_view first_segment);

// True for a status in `expect`, or from 200 to 399 when `expect` is empty.
bool http_status_accepted(std::uint32_t status, const std::vector<std::uint32_t>& expect);

// A TCP connection established within the time-out; closed at once, nothing sent.
asio::awaitable<PassiveProbeResult> passive_tcp_probe(std::string pool_id, SocketAddress address,
                                                      std::chrono::steady_clock::duration timeout);

// One HTTP/1.0 exchange under one deadline; `ok` when the status is accepted.
asio::awaitable<PassiveProbeResult> passive_http_probe(std::string pool_id, SocketAddress address, std::string method,
                                                       std::string path, std::vector<std::uint32_t> expect,
                                                       std::chrono::steady_clock::duration timeout);

// Connect, write the request, read once (at most 512 bytes), parse the status. No time-out of its
// own; nothing when any step fails.
asio::awaitable<std::optional<std::uint32_t>> probe_http(SocketAddress address, std::string method, std::string path);

// The passive loop's private state and one round of it (the task runs a round every tick).
class PassiveProbeLoop {
public:
    using Clock = std::chrono::steady_clock;

    PassiveProbeLoop(std::shared_ptr<amqp::DaemonState> state, std::shared_ptr<ProbeHaproxy> haproxy,
                     std::function<Clock::time_point()> clock = &Clock::now);

    // Never throws for anything a probe, haproxy or the configuration does.
    asio::awaitable<void> round();

    const std::map<std::string, HealthMap<SocketAddress>>& member_health() const { return member_health_; }

private:
    std::shared_ptr<amqp::DaemonState> state_;
    std::shared_ptr<ProbeHaproxy> haproxy_;
    std::function<Clock::time_point()> clock_;
    std::map<std::string, HealthMap<SocketAddress>> member_health_;
    // Pool id → server name → the counters of the member's last passive judgement.
    std::map<std::string, std::map<std::string, ServerCounters>> counter_history_;
    ProbeSchedule schedule_;
    GenerationTracker generation_;
};

// A round every second until shutdown; started once per process.
asio::awaitable<void> run_passive_probe_loop(std::shared_ptr<amqp::DaemonState> state,
                                             utils::ShutdownReceiver shutdown,
                                             std::shared_ptr<ProbeHaproxy> haproxy = admin_socket_haproxy());

}  // namespace zelkor::lb
