// What the kernel tells of a TCP connection's queues on loopback.

#include "amqp/socket_queues.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "utils/fd.hpp"

namespace zelkor::amqp {
namespace {

struct Connected {
    utils::Fd writer;
    utils::Fd reader;
};

Connected connected_pair() {
    utils::Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (!listener.valid() || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener.get(), 1) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        throw std::runtime_error("cannot listen on loopback");
    }
    Connected c{utils::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)), {}};
    if (::connect(c.writer.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
        throw std::runtime_error("cannot connect on loopback");
    }
    c.reader.reset(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!c.reader.valid()) throw std::runtime_error("cannot accept on loopback");
    return c;
}

// Writes until the socket takes no more: the reader's window is closed, its buffer full.
void fill(int fd) {
    const std::string chunk(64 << 10, 'x');
    for (int quiet = 0; quiet < 3;) {
        if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
            quiet = 0;
            continue;
        }
        ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;
        // What is in flight lands meanwhile; a socket that then takes nothing three times is full.
        pollfd out{fd, POLLOUT, 0};
        if (::poll(&out, 1, 100) == 0) ++quiet;
    }
}

TEST(SocketQueues, AFewOctetsLeaveRoom) {
    auto c = connected_pair();
    ASSERT_EQ(::send(c.writer.get(), "12345678", 8, MSG_NOSIGNAL), 8);
    pollfd in{c.reader.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&in, 1, 10000), 1);
    const ReceiveQueue q = receive_queue(c.reader.get());
    EXPECT_EQ(q.unread, 8u);
    EXPECT_FALSE(q.may_be_full);
}

// A peer that keeps sending to a connection that does not read fills its socket: from then on
// nothing new arrives however much the peer has to say, and the socket says it may be full.
TEST(SocketQueues, AFullSocketSaysSo) {
    auto c = connected_pair();
    fill(c.writer.get());
    const ReceiveQueue q = receive_queue(c.reader.get());
    EXPECT_GT(q.unread, 0u);
    EXPECT_TRUE(q.may_be_full) << q.unread << " octets unread";
}

// The writer's unacknowledged octets drop as the reader takes them, long before the writer's
// socket reports room for more.
TEST(SocketQueues, WhatThePeerTakesLeavesTheWritersQueue) {
    auto c = connected_pair();
    fill(c.writer.get());
    const auto before = unacknowledged_octets(c.writer.get());
    ASSERT_TRUE(before.has_value());
    ASSERT_GT(*before, 0u);
    char buf[4096];
    std::optional<std::size_t> after = before;
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         after && *after >= *before && std::chrono::steady_clock::now() < until;) {
        if (::recv(c.reader.get(), buf, sizeof buf, 0) <= 0) {
            pollfd in{c.reader.get(), POLLIN, 0};
            ::poll(&in, 1, 100);
        }
        after = unacknowledged_octets(c.writer.get());
    }
    ASSERT_TRUE(after.has_value());
    EXPECT_LT(*after, *before);
}

}  // namespace
}  // namespace zelkor::amqp
