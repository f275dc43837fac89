#pragma once
// What waits in the two queues of a connected TCP socket, as the kernel tells it. A connection
// whose writes and reads stall asks these to tell a slow peer from a dead one.

#include <cstddef>
#include <optional>

namespace zelkor::amqp {

struct ReceiveQueue {
    std::size_t unread = 0;  // octets that came and wait to be read
    // The socket may be announcing no room to the peer, which then holds back whatever it sends:
    // what did not come may be waiting on the other side. True when the socket cannot tell.
    bool may_be_full = true;
};

ReceiveQueue receive_queue(int fd);

// Only the octets waiting to be read (one system call, where receive_queue needs two); nothing
// when the socket cannot tell.
std::optional<std::size_t> unread_octets(int fd);

// Octets written to the socket that the peer has not yet acknowledged; nothing when the socket
// cannot tell. A drop is progress even when the socket does not yet report room for more.
std::optional<std::size_t> unacknowledged_octets(int fd);

}  // namespace zelkor::amqp
