#include "amqp/socket_queues.hpp"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstdint>

#if defined(__linux__)
#include <linux/sock_diag.h>
#elif defined(__FreeBSD__)
#include <sys/filio.h>
#endif

namespace zelkor::amqp {

std::optional<std::size_t> unread_octets(int fd) {
    int unread = 0;
    if (::ioctl(fd, FIONREAD, &unread) != 0 || unread < 0) return std::nullopt;
    return static_cast<std::size_t>(unread);
}

ReceiveQueue receive_queue(int fd) {
    ReceiveQueue q;
    const auto unread = unread_octets(fd);
    if (!unread) return q;
    q.unread = *unread;
#if defined(__linux__)
    // The window closes only once less than half the buffer is free (the receiver's rule against
    // silly windows); the buffer is counted with the kernel's overhead, which the unread octets
    // leave out, so the socket's own count of the memory it holds decides.
    std::uint32_t mem[SK_MEMINFO_VARS] = {};
    socklen_t len = sizeof mem;
    if (::getsockopt(fd, SOL_SOCKET, SO_MEMINFO, mem, &len) != 0 || len < sizeof(std::uint32_t) * 2) return q;
    const std::uint64_t held = mem[SK_MEMINFO_RMEM_ALLOC];
    const std::uint64_t room = mem[SK_MEMINFO_RCVBUF];
    q.may_be_full = room == 0 || 2 * held >= room;
#elif defined(__FreeBSD__)
    // The window closes only once less than a quarter of the buffer is free; half is the margin
    // for the mbufs' own count, which the socket does not tell.
    int room = 0;
    socklen_t len = sizeof room;
    if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, &len) != 0 || room <= 0) return q;
    q.may_be_full = 2 * q.unread >= static_cast<std::size_t>(room);
#endif
    return q;
}

std::optional<std::size_t> unacknowledged_octets(int fd) {
    int queued = 0;
#if defined(__linux__)
    // For a TCP socket: written and not yet acknowledged, sent or not.
    if (::ioctl(fd, TIOCOUTQ, &queued) != 0 || queued < 0) return std::nullopt;
#elif defined(__FreeBSD__)
    // The send buffer holds what is not yet acknowledged.
    if (::ioctl(fd, FIONWRITE, &queued) != 0 || queued < 0) return std::nullopt;
#else
    (void)fd;
    return std::nullopt;
#endif
    return static_cast<std::size_t>(queued);
}

}  // namespace zelkor::amqp
