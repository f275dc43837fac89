/*
 * Passive health checking of pool members. Members that are in service are judged from haproxy's
 * per-server counters, by comparing each snapshot with the one kept from the previous round.
 * Members that are currently down get no traffic from haproxy, so they are probed directly, with a
 * TCP connect or a single HTTP/1.0 request. A round copies the desired configuration and reads
 * states and counters together. It gathers counter verdicts and direct probe results into per-pool
 * observations. These update member health with max_fails as the threshold, and the resulting
 * changes are reconciled against haproxy and applied.
 */
#include "lb/probe/passive.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "utils/async/run_blocking.hpp"
#include "utils/async/task_set.hpp"
#include "utils/async/timeout.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"

namespace zelkor::lb {

namespace {

// Only one read of at most this many bytes is made, so the status line must arrive within it.
constexpr std::size_t kHttpReadLimit = 512;

// An IPv4 address takes only the first 4 of the stored bytes.
asio::ip::tcp::endpoint endpoint_of(const SocketAddress& address) {
    if (address.ip.v6) {
        asio::ip::address_v6::bytes_type bytes{};
        std::copy(address.ip.bytes.begin(), address.ip.bytes.end(), bytes.begin());
        return {asio::ip::address_v6(bytes), address.port};
    }
    asio::ip::address_v4::bytes_type bytes{};
    std::copy_n(address.ip.bytes.begin(), 4, bytes.begin());
    return {asio::ip::address_v4(bytes), address.port};
}

// The same set as isspace in the C locale, without depending on the current locale.
bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A connect error is a plain false, but operation_aborted is rethrown so that a time-out or
// cancellation is not taken for a refused connection.
asio::awaitable<bool> tcp_connects(SocketAddress address) {
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    co_await socket.async_connect(endpoint_of(address), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    co_return !ec;
}

}  // namespace

// Fields absent from the monitor keep PassiveProbeSettings' defaults; only the Http type gets the
// HTTP probe, and every other type gets the TCP connect.
PassiveProbeSettings passive_probe_settings(const Monitor& monitor) {
    PassiveProbeSettings settings;
    settings.timeout = at_least_one_second(monitor.timeout);
    if (monitor.method) settings.method = *monitor.method;
    if (monitor.url) settings.path = *monitor.url;
    if (monitor.expect_status) settings.expect = *monitor.expect_status;
    settings.http = monitor.type == MonitorType::Http;
    return settings;
}

// Selects pools whose monitor has max_fails set, whatever its type; a disabled configuration
// yields none.
std::vector<const Pool*> passive_monitored_pools(const LbData& data) {
    std::vector<const Pool*> pools;
    if (!data.enabled) return pools;
    for (const auto& pool : data.pools)
        if (pool.monitor && pool.monitor->max_fails) pools.push_back(&pool);
    return pools;
}

// Errors are econ + eresp, saturating at the maximum; clean is stot minus errors, floored at 0.
// For example, stot 10, econ 1, eresp 1 and wretr 3 give clean 8 > 3, so true. stot 2 and econ 2
// give clean 0 with 2 errors, so false. All zeros give no verdict.
std::optional<bool> judge_passive_deltas(std::uint64_t stot, std::uint64_t econ, std::uint64_t eresp,
                                         std::uint64_t wretr) {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t errors = econ > kMax - eresp ? kMax : econ + eresp;
    const std::uint64_t clean = stot > errors ? stot - errors : 0;
    if (clean > wretr) return true;
    if (errors > 0) return false;
    return std::nullopt;
}

std::string http_probe_request(const IpAddress& address, std::string_view method, std::string_view path) {
    // A bare IPv6 address is no valid Host value: its colons read as a port separator.
    const std::string host = address.v6 ? fmt::format("[{}]", address.to_string()) : address.to_string();
    // HTTP/1.0 with Connection: close asks the server to close after one response.
    return fmt::format("{} {} HTTP/1.0\r\nHost: {}\r\nConnection: close\r\n\r\n", method, path, host);
}

// Takes the first two whitespace-separated words and parses the second as a decimal status,
// ignoring what the first says; e.g. "HTTP/1.1 200 OK" gives 200, and fewer than two words give
// nothing.
std::optional<std::uint32_t> parse_http_status(std::string_view text) {
    std::size_t at = 0;
    std::string_view words[2];
    for (int w = 0; w < 2; ++w) {
        while (at < text.size() && is_ascii_space(text[at])) ++at;
        if (at == text.size()) return std::nullopt;
        const std::size_t start = at;
        while (at < text.size() && !is_ascii_space(text[at])) ++at;
        words[w] = text.substr(start, at - start);
    }
    std::string_view digits = words[1];
    // A single leading '+' is accepted, so "+204" gives 204, while "+" alone or any other
    // non-digit gives nothing.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after each digit, so value never exceeds the 32-bit maximum before the next
        // multiply, and the multiply cannot overflow 64 bits.
        if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

bool http_status_accepted(std::uint32_t status, const std::vector<std::uint32_t>& expect) {
    // With no expected statuses, any 2xx or 3xx code passes.
    if (expect.empty()) return status >= 200 && status <= 399;
    return std::find(expect.begin(), expect.end(), status) != expect.end();
}

asio::awaitable<PassiveProbeResult> passive_tcp_probe(std::string pool_id, SocketAddress address,
                                                      std::chrono::steady_clock::duration timeout) {
    auto connecting = utils::with_timeout(tcp_connects(address), timeout);
    auto connected = co_await std::move(connecting);
    // An empty optional from with_timeout means the deadline passed, which counts as a failed
    // connect.
    co_return PassiveProbeResult{std::move(pool_id), address, connected.value_or(false)};
}

asio::awaitable<std::optional<std::uint32_t>> probe_http(SocketAddress address, std::string method, std::string path) {
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    co_await socket.async_connect(endpoint_of(address), asio::redirect_error(asio::use_awaitable, ec));
    // operation_aborted is rethrown at each step so that the time-out wrapper can end the
    // exchange.
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) co_return std::nullopt;

    const std::string request = http_probe_request(address.ip, method, path);
    const std::size_t written =
        co_await asio::async_write(socket, asio::buffer(request), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    // A write that reports no bytes counts as a failure, as does any error.
    if (ec || written == 0) co_return std::nullopt;

    std::array<char, kHttpReadLimit> buffer{};
    const std::size_t got =
        co_await socket.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    // An error after some bytes have arrived still lets those bytes be parsed.
    if (ec && got == 0) co_return std::nullopt;
    // The lossy decode keeps invalid bytes from stopping the status parse.
    const std::string text = utils::from_utf8_lossy(std::string_view(buffer.data(), got));
    co_return parse_http_status(text);
}

asio::awaitable<PassiveProbeResult> passive_http_probe(std::string pool_id, SocketAddress address, std::string method,
                                                       std::string path, std::vector<std::uint32_t> expect,
                                                       std::chrono::steady_clock::duration timeout) {
    auto exchange = utils::with_timeout(probe_http(address, std::move(method), std::move(path)), timeout);
    auto status = co_await std::move(exchange);
    // status nests two optionals: the outer is empty on time-out, the inner on a failed exchange
    // or an unparseable status; status 0 is also refused.
    const bool ok = status && *status && http_status_accepted(**status, expect);
    co_return PassiveProbeResult{std::move(pool_id), address, ok};
}

PassiveProbeLoop::PassiveProbeLoop(std::shared_ptr<amqp::DaemonState> state, std::shared_ptr<ProbeHaproxy> haproxy,
                                   std::function<Clock::time_point()> clock)
    : state_(std::move(state)), haproxy_(std::move(haproxy)), clock_(std::move(clock)) {}

asio::awaitable<void> PassiveProbeLoop::round() {
    auto copying = copy_desired_lb(state_);
    auto desired = co_await std::move(copying);
    if (!desired) co_return;
    const auto targets = passive_monitored_pools(desired->data);
    if (targets.empty()) co_return;
    // A new generation also drops counter snapshots, so no delta spans two configurations.
    if (generation_.changed(desired->generation)) {
        schedule_.clear();
        counter_history_.clear();
    }

    auto read = [haproxy = haproxy_] { return haproxy->read_server_counters(); };
    auto asking = read_haproxy_or_nothing(std::move(read));
    const auto reading = co_await std::move(asking);
    // When haproxy cannot be read, the round ends without probing or judging.
    if (!reading) co_return;
    const ServerStateMap& haproxy_states = reading->first;
    const ServerCounterMap& counters = reading->second;

    const auto now = clock_();
    std::map<std::string, std::vector<PassiveObservation>> observations;
    auto results = std::make_shared<ProbeResults<PassiveProbeResult>>();
    {
        utils::TaskSet tasks(co_await asio::this_coro::executor);
        for (const Pool* pool : targets) {
            if (!schedule_.take_if_due(pool->id, now, pool_interval(*pool))) continue;
            const auto settings = passive_probe_settings(*pool->monitor);
            // Looked up once per pool; a pool without health entries, or a member without one, is
            // treated as up and judged from counters.
            const auto health = member_health_.find(pool->id);
            const auto backend = counters.find(pool->id);
            for (const auto& member : pool->members) {
                if (member.admin_state != AdminState::Enabled) continue;
                const SocketAddress key = member_socket_key(member);
                bool down = false;
                if (health != member_health_.end()) {
                    const auto entry = health->second.find(key);
                    down = entry != health->second.end() && !entry->second.up;
                }
                if (down) {
                    // Out of service, so haproxy sends it no traffic to judge: ask it directly.
                    if (settings.http)
                        spawn_probe(tasks,
                                    passive_http_probe(pool->id, key, settings.method, settings.path, settings.expect,
                                                       settings.timeout),
                                    results, "LB passive TCP probe task failed: {}");
                    else
                        spawn_probe(tasks, passive_tcp_probe(pool->id, key, settings.timeout), results,
                                    "LB passive TCP probe task failed: {}");
                    // A down member's counter snapshot is not refreshed, so once it is up again
                    // its first delta runs from the last snapshot taken while it was up.
                    continue;
                }
                // Members whose backend or server is missing from the counters get no observation
                // this round.
                if (backend == counters.end()) continue;
                // The server name must match haproxy's naming for the member's address and port
                // for the lookup to find it.
                const std::string server = server_name(member.ip, member.port);
                const auto current = backend->second.find(server);
                if (current == backend->second.end()) continue;
                auto& history = counter_history_[pool->id];
                const auto previous = history.find(server);
                // On first sight the current counters stand in for the previous ones, so the first
                // round compares a snapshot with itself.
                const ServerCounters before = previous == history.end() ? current->second : previous->second;
                // The snapshot is stored before judging, so the next round's delta starts here.
                history.insert_or_assign(server, current->second);
                if (const auto verdict = judge_passive(before, current->second))
                    observations[pool->id].push_back({key, *verdict});
            }
        }
        co_await tasks.drain();
    }
    // Direct probe results follow the counter verdicts in each pool's observations, in the order
    // the probes finished.
    for (auto& result : results->take()) observations[result.pool_id].push_back({result.address, result.ok});

    // max_fails is engaged for every pool that passive_monitored_pools selected, so it is
    // dereferenced here as the threshold.
    observe_pools(
        targets, member_health_, observations, member_socket_key, [](const Pool& pool) { return *pool.monitor->max_fails; },
        [](const SocketAddress& address, const std::string& pool_id, bool up) {
            log::info(kProbeLoopTarget, "LB passive member {} of backend '{}' is {}", to_string(address), pool_id,
                      up_down(up));
        });

    auto updates = reconcile_server_states(targets, member_health_, haproxy_states, member_socket_key);
    auto applying = apply_server_updates(state_, desired->generation, haproxy_, std::move(updates),
                                         ApplyTexts{"LB desired changed while passive probing, skipping round",
                                                    "LB passive state update task failed: {}"});
    co_await std::move(applying);
}

asio::awaitable<void> run_passive_probe_loop(std::shared_ptr<amqp::DaemonState> state,
                                             utils::ShutdownReceiver shutdown, std::shared_ptr<ProbeHaproxy> haproxy) {
    // The loop lives in this coroutine frame, and the lambda captures it by reference, which holds
    // while run_probe_ticks is awaited.
    PassiveProbeLoop loop(std::move(state), std::move(haproxy));
    auto ticking = run_probe_ticks(std::move(shutdown), [&loop] { return loop.round(); });
    co_await std::move(ticking);
}

}  // namespace zelkor::lb
