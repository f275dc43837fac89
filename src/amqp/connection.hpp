#pragma once
// The daemon's broker connection of one connection cycle: connect, the shared topology with the
// controller (own queues deleted and declared anew, the controller's exchanges and queues only
// checked), and the bootstrap request that announces the edge.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "amqp/client.hpp"
#include "utils/error.hpp"

namespace zelkor::amqp {

inline constexpr std::string_view kCtrlExchange = "ctrl";
inline constexpr std::string_view kBootstrapExchange = "bootstrap";
inline constexpr std::string_view kEventQueue = "event_queue";
inline constexpr std::string_view kReplyQueue = "reply_queue";
inline constexpr std::string_view kBootstrapQueuePrefix = "edge-bootstrap-";

// Copies share the channel and the connection, which stay open while any copy lives.
struct AmqpSession {
    std::string edge_id;
    std::string ctrl_queue;       // the edge identifier itself
    std::string bootstrap_queue;  // "edge-bootstrap-" + edge identifier
    std::shared_ptr<Channel> channel;
    std::shared_ptr<Connection> connection;
};

// Connects with rabbitmq-c (amqp::connect), opens the channel and declares the topology. The
// error is the client's, unchanged.
asio::awaitable<Result<AmqpSession>> connect_broker(std::string url, std::string edge_id);
asio::awaitable<Result<AmqpSession>> connect_broker(Connector connector, std::string url, std::string edge_id);

// exchange.declare (passive) `exchange`, queue.delete `queue` (a failure is only a warning),
// queue.declare `queue` durable, queue.bind it to `exchange` with its own name as routing key.
asio::awaitable<Status> declare_bound_queue(AmqpSession session, std::string exchange, std::string queue);

// queue.declare (passive): the queue must exist.
asio::awaitable<Status> declare_queue_passive(AmqpSession session, std::string queue);

struct BootstrapRequestParams {
    std::string edge_id;
    std::uint32_t base_version = 0;
    std::uint32_t ctrl_version = 0;
};

struct BootstrapRequest {
    std::string jsonrpc = "2.0";
    std::string id;
    std::string method = "bootstrap";
    BootstrapRequestParams params;
};

// Appends the request as compact JSON, members in declared order. Fails only on text that is
// not UTF-8.
Status encode_bootstrap_request(const BootstrapRequest& request, std::string& buffer);

// A new random (version 4) UUID, lower-case hyphenated.
std::string new_request_id();

BootstrapRequest make_bootstrap_request(std::string edge_id, std::uint32_t base_version, std::uint32_t ctrl_version);

// Builds a bootstrap request with a new id, publishes it to "event_queue" with the bootstrap
// queue as reply-to and gives its id.
asio::awaitable<Result<std::string>> send_bootstrap_request(AmqpSession session, std::uint32_t base_version,
                                                            std::uint32_t ctrl_version);

}  // namespace zelkor::amqp
