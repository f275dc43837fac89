#pragma once
// The AMQP client over rabbitmq-c. rabbitmq-c is not thread-safe, so each connection has one
// thread of its own that reads frames, routes deliveries to their consumers and runs the requests
// that tasks hand it (declarations, consumer starts, large publications) one after the other;
// results are posted back to the callers' executors. Every library call is made under one mutex
// per connection, which lets a task write a small publication from its own thread when the
// connection thread is only reading, without two hand-overs between threads.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "amqp/client.hpp"

namespace zelkor::amqp {

// Opens the TCP connection named by an "amqp://user:password@host:port/vhost" URL (user,
// password and vhost percent-encoded) and logs in with PLAIN. A cancelled connect is abandoned:
// its socket is shut down and its thread ends on its own.
asio::awaitable<Result<std::shared_ptr<Connection>>> connect(std::string url);

struct ConnectSettings {
    // Proposed to the broker, which may lower it. The connection thread sends a heartbeat every
    // half period whatever the consumers and the publications are doing, also while a lagging
    // consumer keeps the connection from reading. When nothing has come from the broker for two
    // periods the connection is lost ("heartbeat timeout"), also while a write waits for the
    // socket or a lagging consumer keeps the connection from reading: the write fails, and so do
    // the consumers. Only while the socket may be too full to take what the broker sends is its
    // silence no sign.
    std::chrono::seconds heartbeat{60};
    // A write that the socket passes nothing of for this long ends, and the connection is lost
    // ("the socket took no data for 30s"): the broker has stopped reading. Any octet the broker
    // takes is progress, however slowly they go. At least a second.
    std::chrono::seconds write_rest_limit{30};
};

// A consumer whose stream holds this many deliveries (or bytes of bodies) not yet taken stops the
// reading of the connection: the rest waits in the socket and the broker's queue, not in memory.
// So does a large body that does not fit within the bytes beside the consumer's bodies not yet
// read, wherever they wait (EventStream::has_room_for), until they have been read.
inline constexpr std::size_t kConsumerBacklogEvents = 256;
inline constexpr std::size_t kConsumerBacklogBytes = 16u << 20;

asio::awaitable<Result<std::shared_ptr<Connection>>> connect(std::string url, ConnectSettings settings);

}  // namespace zelkor::amqp
