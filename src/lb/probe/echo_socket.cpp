/*
 * Shares one nonblocking raw ICMP or ICMPv6 socket per execution context and address family among
 * echo probes. acquire looks it up in a process-wide registry of weak pointers, reusing a live,
 * unbroken socket or opening a new one; opening spawns a coroutine on the socket's strand that
 * drains every datagram. A probe registers a Wait through expect before sending, the reader
 * matches each reply by identifier and source address and wakes that probe by cancelling its
 * timer, and the probe then reads the outcome with answered and error_of and removes its wait with
 * forget. A receive error marks the core failed and hands the error to every pending wait, and the
 * next acquire opens a fresh socket.
 */
#include "lb/probe/echo_socket.hpp"

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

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
#include <boost/asio/query.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "lb/probe/icmp.hpp"
#include "utils/async/unnest.hpp"
#include "utils/fd.hpp"

namespace zelkor::lb {
namespace {

constexpr std::size_t kReceiveBuffer = 2048;

// True only when the sender's family matches the expected address's family, the returned length
// covers a whole sockaddr of that family, and the first 16 or 4 bytes of `address.bytes` equal the
// sender's address.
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

using Key = std::pair<asio::execution_context*, bool>;
std::mutex& registry_mu() {
    static std::mutex mu;
    return mu;
}
// Weak pointers keep the registry from holding a socket open: when the last probe drops its
// pointer the socket is destroyed, and the expired entry stays in the map until the next acquire
// for that key refills it.
std::map<Key, std::weak_ptr<EchoSocket>>& registry() {
    static std::map<Key, std::weak_ptr<EchoSocket>> sockets;
    return sockets;
}

}  // namespace

// Held by the EchoSocket and by the reading coroutine, so it lives until both let go. `mu` guards
// `waits`, `failed`, and the `replied` and `error` fields of every registered Wait.
struct EchoSocket::Core {
    Core(const asio::any_io_executor& ex, int fd_, bool v6_)
        : strand(asio::make_strand(ex)), descriptor(strand), fd(fd_), v6(v6_) {}

    asio::strand<asio::any_io_executor> strand;
    asio::posix::stream_descriptor descriptor;  // touched on the strand only
    const int fd;
    const bool v6;
    std::mutex mu;
    // A multimap because several probes may register the same identifier; dispatch only scans the
    // entries for the identifier it read.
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
        // On IPv4 the received datagram starts with the IP header, whose length is the low nibble
        // of byte 0 times 4: 0x45 gives 20 bytes to skip. On IPv6 nothing is stripped.
        if (!v6 && !icmp.empty() && (icmp[0] >> 4) == 4) {
            const std::size_t header = std::size_t(icmp[0] & 0x0f) * 4;
            if (icmp.size() < header) return;
            icmp = icmp.subspan(header);
        }
        // The identifier sits at bytes 4 and 5 of the 8-byte echo header, high byte first: 0x12
        // then 0x34 give 0x1234.
        if (icmp.size() < 8) return;
        const auto identifier = static_cast<std::uint16_t>((icmp[4] << 8) | icmp[5]);
        std::lock_guard lock(mu);
        auto [from, to] = waits.equal_range(identifier);
        for (auto it = from; it != to; ++it) {
            Wait& w = *it->second;
            // Skipping waits that already have a reply keeps a duplicate reply from waking the
            // probe twice.
            if (w.replied || !from_address(source, length, w.address)) continue;
            // This check gets the whole datagram, including any IPv4 header, not the stripped
            // `icmp` span.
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
            // A wait that already holds a reply or an error keeps it, so it is woken at most once.
            if (w->replied || w->error) continue;
            w->error = error;
            w->wake();
        }
    }
};

std::variant<std::shared_ptr<EchoSocket>, EchoSocket::OpenFailure> EchoSocket::acquire(const asio::any_io_executor& ex,
                                                                                     bool v6) {
    // The context, not the executor, is the key: a plain executor and any strand on the same
    // context share one socket.
    asio::execution_context* context = &asio::query(ex, asio::execution::context);
    // Beside the probes' strands, not nested in the first one's.
    asio::any_io_executor plain = utils::unnest(ex);
    // The socket's strand wraps the plain executor, not the strand of the probe that first asks
    // for it.
    if (const auto* strand = plain.target<asio::strand<asio::any_io_executor>>()) {
        plain = strand->get_inner_executor();
    }
    // The registry lock is held through open, so two concurrent callers for one key cannot both
    // open a socket.
    std::lock_guard lock(registry_mu());
    auto& slot = registry()[{context, v6}];
    // A broken socket is replaced in the slot; probes still holding it keep it until they release
    // it.
    if (auto held = slot.lock(); held && !held->core_->broken()) return held;
    auto opened = open(plain, v6);
    // Only a successful open is stored; after a failure the slot keeps its old pointer, so the
    // next acquire tries again.
    if (auto* socket = std::get_if<std::shared_ptr<EchoSocket>>(&opened)) slot = *socket;
    return opened;
}

// The lambda holds a Core reference until close runs; closing aborts the pending async_wait, which
// read_replies treats as the end.
EchoSocket::~EchoSocket() {
    // The reading task ends with the descriptor, closed on its own strand.
    asio::post(core_->strand, [core = core_] { core->close(); });
}

int EchoSocket::fd() const { return core_->fd; }

std::shared_ptr<EchoSocket::Wait> EchoSocket::expect(const IpAddress& address, std::uint16_t identifier,
                                                     asio::any_io_executor executor,
                                                     std::shared_ptr<asio::steady_timer> timer) {
    auto wait = std::make_shared<Wait>();
    wait->address = address;
    wait->identifier = identifier;
    wait->executor = std::move(executor);
    wait->timer = std::move(timer);
    // The wait is fully filled before it is published under the lock, so the reader never sees it
    // half set.
    std::lock_guard lock(core_->mu);
    core_->waits.emplace(identifier, wait);
    return wait;
}

// Removes only the entry holding this exact pointer, leaving other waits with the same identifier;
// an absent wait changes nothing.
void EchoSocket::forget(const std::shared_ptr<Wait>& wait) {
    std::lock_guard lock(core_->mu);
    auto [from, to] = core_->waits.equal_range(wait->identifier);
    for (auto it = from; it != to; ++it) {
        if (it->second == wait) {
            core_->waits.erase(it);
            return;
        }
    }
}

std::optional<bool> EchoSocket::answered(const Wait& wait) {
    std::lock_guard lock(core_->mu);
    // A reply is checked before an error, so a reply that arrived before the reading failed still
    // counts as answered.
    if (wait.replied) return true;
    if (wait.error) return false;
    return std::nullopt;
}

std::string EchoSocket::error_of(const Wait& wait) {
    std::lock_guard lock(core_->mu);
    return wait.error.value_or("");
}

std::variant<std::shared_ptr<EchoSocket>, EchoSocket::OpenFailure> EchoSocket::open(const asio::any_io_executor& ex,
                                                                                  bool v6) {
    utils::Fd raw(v6 ? ::socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6)
                     : ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
    if (!raw.valid()) return OpenFailure{"raw socket", std::strerror(errno)};
    // Nonblocking, so the drain loop in read_replies ends on EAGAIN instead of stalling the
    // strand.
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
        // assign can throw; release runs only after it succeeds, so on every failure path `raw`
        // still holds the descriptor.
        core->descriptor.assign(raw.get());
        raw.release();
    } catch (const boost::system::system_error& e) {
        return OpenFailure{"async register", e.code().message()};
    }
    asio::co_spawn(core->strand, read_replies(core), asio::detached);
    return std::shared_ptr<EchoSocket>(new EchoSocket(core));
}

asio::awaitable<void> EchoSocket::read_replies(std::shared_ptr<Core> core) {
    std::vector<std::uint8_t> buffer(kReceiveBuffer);
    for (;;) {
        boost::system::error_code ec;
        co_await core->descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                                             asio::redirect_error(asio::use_awaitable, ec));
        // Cancellation or a close from the destructor ends the task quietly, without failing any
        // wait.
        if (ec == asio::error::operation_aborted || !core->descriptor.is_open()) co_return;
        if (ec) {
            core->fail(ec.message());
            co_return;
        }
        // Reads until the socket is empty, so one readiness wakeup handles a whole burst of
        // replies.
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

}  // namespace zelkor::lb
