#include "lb/probe/icmp.hpp"

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <variant>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "utils/async/run_blocking.hpp"
#include "utils/async/task_set.hpp"
#include "utils/async/timeout.hpp"
#include "utils/async/unnest.hpp"
#include "utils/fd.hpp"
#include "utils/log.hpp"

namespace zelkor::lb {

namespace {

constexpr std::uint16_t kEchoSequence = 1;
constexpr std::size_t kReceiveBuffer = 2048;

IcmpIdentifierCounter g_identifiers;

std::uint16_t internet_checksum(std::span<const std::uint8_t> data) {
    std::uint32_t sum = 0;
    std::size_t i = 0;
    for (; i + 1 < data.size(); i += 2) sum += (std::uint32_t(data[i]) << 8) | data[i + 1];
    if (i < data.size()) sum += std::uint32_t(data[i]) << 8;
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

std::uint16_t read16(std::span<const std::uint8_t> data, std::size_t at) {
    return static_cast<std::uint16_t>((data[at] << 8) | data[at + 1]);
}

IcmpProbeResult unavailable(std::string pool_id, const IpAddress& address, std::string_view step,
                            std::string_view error) {
    log::warn(kProbeTarget, "ICMP probe of {} {}: {}", address.to_string(), step, error);
    return IcmpProbeResult{std::move(pool_id), address, IcmpOutcome::Unavailable,
                           fmt::format("ICMP probe unavailable ({})", step)};
}

bool from_address(const sockaddr_storage& source, socklen_t length, const IpAddress& address) {
    if (address.v6) {
        if (source.ss_family != AF_INET6 || length < socklen_t(sizeof(sockaddr_in6))) return false;
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(source);
        return std::memcmp(&in6.sin6_addr, address.bytes.data(), 16) == 0;
    }
    if (source.ss_family != AF_INET || length < socklen_t(sizeof(sockaddr_in))) return false;
    const auto& in4 = reinterpret_cast<const sockaddr_in&>(source);
    return std::memcmp(&in4.sin_addr, address.bytes.data(), 4) == 0;
}

// One raw socket per address family and execution context, shared by every probe running at the
// time and closed with the last of them. A raw socket receives every ICMP packet of the host:
// with a socket per probe, each reply would be read once by every probe running (N probes, N²
// receives) and a round would hold a descriptor per member. Here one reading task hands each echo
// reply to the probe waiting for its identifier.
class EchoSocket {
public:
    // One probe's wait. The reading task wakes the probe by cancelling its timer on the probe's
    // own executor (a strand), which the timer is never touched outside of.
    struct Wait {
        IpAddress address;
        std::uint16_t identifier = 0;
        asio::any_io_executor executor;
        std::shared_ptr<asio::steady_timer> timer;
        bool replied = false;              // under Core::mu
        std::optional<std::string> error;  // the reading ended with this receive error

        void wake() const {
            asio::post(executor, [timer = timer] { timer->cancel(); });
        }
    };

    struct OpenFailure {
        std::string_view step;
        std::string error;
    };

    // The family's socket on `ex`'s context, opened when no probe there holds one.
    static std::variant<std::shared_ptr<EchoSocket>, OpenFailure> acquire(const asio::any_io_executor& ex, bool v6) {
        asio::execution_context* context = &asio::query(ex, asio::execution::context);
        // Beside the probes' strands, not nested in the first one's.
        asio::any_io_executor plain = utils::unnest(ex);
        if (const auto* strand = plain.target<asio::strand<asio::any_io_executor>>()) {
            plain = strand->get_inner_executor();
        }
        std::lock_guard lock(registry_mu());
        auto& slot = registry()[{context, v6}];
        if (auto held = slot.lock(); held && !held->core_->broken()) return held;
        auto opened = open(plain, v6);
        if (auto* socket = std::get_if<std::shared_ptr<EchoSocket>>(&opened)) slot = *socket;
        return opened;
    }

    ~EchoSocket() {
        // The reading task ends with the descriptor, closed on its own strand.
        asio::post(core_->strand, [core = core_] { core->close(); });
    }

    int fd() const { return core_->fd; }

    // Registers the wait before the request goes out, so that no reply can pass unseen.
    std::shared_ptr<Wait> expect(const IpAddress& address, std::uint16_t identifier, asio::any_io_executor executor,
                                 std::shared_ptr<asio::steady_timer> timer) {
        auto wait = std::make_shared<Wait>();
        wait->address = address;
        wait->identifier = identifier;
        wait->executor = std::move(executor);
        wait->timer = std::move(timer);
        std::lock_guard lock(core_->mu);
        core_->waits.emplace(identifier, wait);
        return wait;
    }

    void forget(const std::shared_ptr<Wait>& wait) {
        std::lock_guard lock(core_->mu);
        auto [from, to] = core_->waits.equal_range(wait->identifier);
        for (auto it = from; it != to; ++it) {
            if (it->second == wait) {
                core_->waits.erase(it);
                return;
            }
        }
    }

    // Whether the wait has its answer: a reply (true) or the receive error that ended the reading.
    std::optional<bool> answered(const Wait& wait) {
        std::lock_guard lock(core_->mu);
        if (wait.replied) return true;
        if (wait.error) return false;
        return std::nullopt;
    }

    std::string error_of(const Wait& wait) {
        std::lock_guard lock(core_->mu);
        return wait.error.value_or("");
    }

private:
    struct Core {
        Core(const asio::any_io_executor& ex, int fd_, bool v6_)
            : strand(asio::make_strand(ex)), descriptor(strand), fd(fd_), v6(v6_) {}

        asio::strand<asio::any_io_executor> strand;
        asio::posix::stream_descriptor descriptor;  // touched on the strand only
        const int fd;
        const bool v6;
        std::mutex mu;
        std::multimap<std::uint16_t, std::shared_ptr<Wait>> waits;
        bool failed = false;

        bool broken() {
            std::lock_guard lock(mu);
            return failed;
        }

        void close() {
            boost::system::error_code ignored;
            descriptor.close(ignored);
        }

        // Hands one datagram to the probe it answers, if any.
        void dispatch(std::span<const std::uint8_t> data, const sockaddr_storage& source, socklen_t length) {
            std::span<const std::uint8_t> icmp = data;
            if (!v6 && !icmp.empty() && (icmp[0] >> 4) == 4) {
                const std::size_t header = std::size_t(icmp[0] & 0x0f) * 4;
                if (icmp.size() < header) return;
                icmp = icmp.subspan(header);
            }
            if (icmp.size() < 8) return;
            const std::uint16_t identifier = read16(icmp, 4);
            std::lock_guard lock(mu);
            auto [from, to] = waits.equal_range(identifier);
            for (auto it = from; it != to; ++it) {
                Wait& w = *it->second;
                if (w.replied || !from_address(source, length, w.address)) continue;
                if (!is_probe_echo_reply(v6, data, identifier, kEchoSequence)) continue;
                w.replied = true;
                w.wake();
            }
        }
        // A receive error ends the reading: every probe waiting now gets it; later ones open anew.
        void fail(const std::string& error) {
            std::lock_guard lock(mu);
            failed = true;
            for (auto& [id, w] : waits) {
                if (w->replied || w->error) continue;
                w->error = error;
                w->wake();
            }
        }
    };

    explicit EchoSocket(std::shared_ptr<Core> core) : core_(std::move(core)) {}

    using Key = std::pair<asio::execution_context*, bool>;
    static std::mutex& registry_mu() {
        static std::mutex mu;
        return mu;
    }
    static std::map<Key, std::weak_ptr<EchoSocket>>& registry() {
        static std::map<Key, std::weak_ptr<EchoSocket>> sockets;
        return sockets;
    }

    static std::variant<std::shared_ptr<EchoSocket>, OpenFailure> open(const asio::any_io_executor& ex, bool v6) {
        utils::Fd raw(v6 ? ::socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6)
                         : ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
        if (!raw.valid()) return OpenFailure{"raw socket", std::strerror(errno)};
        const int flags = ::fcntl(raw.get(), F_GETFL);
        if (flags < 0 || ::fcntl(raw.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
            return OpenFailure{"set nonblocking", std::strerror(errno)};
        }
        // Room for the replies of a whole round arriving at once.
        const int room = 4 << 20;
        ::setsockopt(raw.get(), SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
        std::shared_ptr<Core> core;
        try {
            core = std::make_shared<Core>(ex, raw.get(), v6);
            core->descriptor.assign(raw.get());
            raw.release();
        } catch (const boost::system::system_error& e) {
            return OpenFailure{"async register", e.code().message()};
        }
        asio::co_spawn(core->strand, read_replies(core), asio::detached);
        return std::shared_ptr<EchoSocket>(new EchoSocket(core));
    }

    static asio::awaitable<void> read_replies(std::shared_ptr<Core> core) {
        std::vector<std::uint8_t> buffer(kReceiveBuffer);
        for (;;) {
            boost::system::error_code ec;
            co_await core->descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                                                 asio::redirect_error(asio::use_awaitable, ec));
            if (ec == asio::error::operation_aborted || !core->descriptor.is_open()) co_return;
            if (ec) {
                core->fail(ec.message());
                co_return;
            }
            for (;;) {
                sockaddr_storage source{};
                socklen_t length = sizeof(source);
                const ssize_t got = ::recvfrom(core->fd, buffer.data(), buffer.size(), 0,
                                               reinterpret_cast<sockaddr*>(&source), &length);
                if (got < 0) {
                    if (errno == EINTR) continue;
                    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                    core->fail(std::strerror(errno));
                    co_return;
                }
                core->dispatch(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(got)), source,
                               length);
            }
        }
    }

    std::shared_ptr<Core> core_;
};

}  // namespace

std::uint16_t next_icmp_identifier() { return g_identifiers.next(); }

std::vector<std::uint8_t> build_echo_request(bool v6, std::uint16_t identifier, std::uint16_t sequence) {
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
    if (!v6 && !data.empty() && (data[0] >> 4) == 4) {
        const std::size_t header = std::size_t(data[0] & 0x0f) * 4;
        if (data.size() < header) return false;
        data = data.subspan(header);
    }
    if (data.size() < 8) return false;
    if (data[0] != (v6 ? 129 : 0)) return false;
    if (read16(data, 4) != identifier || read16(data, 6) != sequence) return false;
    if (data.size() < kIcmpEchoRequestSize) return false;
    return std::memcmp(data.data() + 8, kIcmpProbePayload.data(), kIcmpProbePayload.size()) == 0;
}

asio::awaitable<IcmpProbeResult> probe_icmp(std::string pool_id, IpAddress address,
                                            std::chrono::steady_clock::duration timeout) {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    auto acquired = EchoSocket::acquire(executor, address.v6);
    if (const auto* failed = std::get_if<EchoSocket::OpenFailure>(&acquired)) {
        co_return unavailable(std::move(pool_id), address, failed->step, failed->error);
    }
    const std::shared_ptr<EchoSocket> socket = std::get<std::shared_ptr<EchoSocket>>(std::move(acquired));

    const std::uint16_t identifier = next_icmp_identifier();
    const auto request = build_echo_request(address.v6, identifier, kEchoSequence);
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
    const auto wait = socket->expect(address, identifier, executor, timer);
    ssize_t sent = -1;
    do {
        sent = ::sendto(socket->fd(), request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&target),
                        target_length);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
        const int err = errno;
        socket->forget(wait);
        co_return unavailable(std::move(pool_id), address, "send", std::strerror(err));
    }

    // A time-out too large for the clock means no deadline.
    const auto now = std::chrono::steady_clock::now();
    if (timeout < std::chrono::steady_clock::time_point::max() - now) {
        timer->expires_at(now + timeout);
    } else {
        timer->expires_at(std::chrono::steady_clock::time_point::max());
    }
    std::optional<bool> answer = socket->answered(*wait);
    while (!answer) {
        boost::system::error_code ec;
        co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        answer = socket->answered(*wait);
        if (answer || ec != asio::error::operation_aborted) break;  // answered, or the time-out
        const auto cancellation = co_await asio::this_coro::cancellation_state;
        if (cancellation.cancelled() != asio::cancellation_type::none) {
            socket->forget(wait);
            throw boost::system::system_error(ec);
        }
        // A wake-up posted for nothing (the answer had been looked at already): the deadline stands.
    }
    socket->forget(wait);
    IcmpProbeResult result{std::move(pool_id), address, IcmpOutcome::NoReply, std::nullopt};
    if (answer && *answer) result.outcome = IcmpOutcome::Reply;
    if (answer && !*answer) {
        log::warn(kProbeTarget, "ICMP probe of {} recv error: {}", address.to_string(), socket->error_of(*wait));
    }
    co_return result;
}

std::vector<const Pool*> icmp_monitored_pools(const LbData& data) {
    std::vector<const Pool*> pools;
    if (!data.enabled) return pools;
    for (const auto& pool : data.pools)
        if (pool.monitor && pool.monitor->type == MonitorType::Icmp) pools.push_back(&pool);
    return pools;
}

std::vector<IpAddress> icmp_probe_set(const Pool& pool) {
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
    if (!desired) co_return;
    const auto targets = icmp_monitored_pools(desired->data);
    if (targets.empty()) co_return;
    if (generation_.changed(desired->generation)) schedule_.clear();

    auto read = [haproxy = haproxy_] { return haproxy->read_server_states(); };
    auto reading = read_haproxy_or_nothing(std::move(read));
    const std::optional<ServerStateMap> haproxy_states = co_await std::move(reading);
    if (!haproxy_states) co_return;

    const auto now = clock_();
    auto results = std::make_shared<ProbeResults<IcmpProbeResult>>();
    {
        utils::TaskSet tasks(co_await asio::this_coro::executor);
        for (const Pool* pool : targets) {
            if (!schedule_.take_if_due(pool->id, now, pool_interval(*pool))) continue;
            const auto timeout = at_least_one_second(pool->monitor->timeout);
            for (const auto& address : icmp_probe_set(*pool))
                spawn_probe(tasks, probe_(pool->id, address, timeout), results, "ICMP probe task failed: {}");
        }
        co_await tasks.drain();
    }

    // Results per pool id in byte order, each pool's in the order its probes finished.
    std::map<std::string, std::vector<IcmpProbeResult>> by_pool;
    for (auto& result : results->take()) by_pool[result.pool_id].push_back(std::move(result));
    std::map<std::string, std::vector<HealthObservation>> observations;
    {
        std::lock_guard lock(state_->icmp_health_mu);
        auto& errors = state_->icmp_health;
        for (const auto& [pool_id, pool_results] : by_pool) {
            for (const auto& result : pool_results) {
                if (result.outcome == IcmpOutcome::Unavailable) {
                    errors.insert_or_assign(result.address, result.message.value_or(""));
                    continue;
                }
                errors.erase(result.address);
                observations[pool_id].push_back({result.address, result.outcome == IcmpOutcome::Reply});
            }
        }
        if (!errors.empty()) {
            std::set<IpAddress> enabled;
            for (const Pool* pool : targets)
                for (const auto& m : pool->members)
                    if (m.admin_state == AdminState::Enabled) enabled.insert(m.ip);
            std::erase_if(errors, [&](const auto& entry) { return !enabled.contains(entry.first); });
        }
    }

    observe_pools(
        targets, member_health_, observations, member_address_key, [](const Pool& pool) { return pool.monitor->fall; },
        [](const IpAddress& address, const std::string& pool_id, bool up) {
            log::info(kProbeLoopTarget, "LB ICMP member {} of backend '{}' is {}", address.to_string(), pool_id, up_down(up));
        });

    auto updates = reconcile_server_states(targets, member_health_, *haproxy_states, member_address_key);
    auto applying = apply_server_updates(state_, desired->generation, haproxy_,  std::move(updates),
                                         ApplyTexts{"LB desired changed while ICMP probing, skipping round",
                                                    "ICMP state update task failed: {}"});
    co_await std::move(applying);
}

asio::awaitable<void> run_icmp_probe_loop(std::shared_ptr<amqp::DaemonState> state, utils::ShutdownReceiver shutdown,
                                          std::shared_ptr<ProbeHaproxy> haproxy) {
    IcmpProbeLoop loop(std::move(state), std::move(haproxy));
    auto ticking = run_probe_ticks(std::move(shutdown), [&loop] { return loop.round(); });
    co_await std::move(ticking);
}

}  // namespace zelkor::lb
