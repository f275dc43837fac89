/*
 * Opens one broker session for a connection cycle and announces the edge to the controller.
 * connect_broker connects, opens a single channel and fills an AmqpSession. Next, for each of the
 * edge's own queues, it checks the exchange passively, deletes the queue, declares it durable and
 * binds it. The controller's event and reply queues are only checked. Any failure ends the
 * sequence with that error. send_bootstrap_request then encodes the request and publishes it, with
 * the bootstrap queue as reply-to.
 */
#include "amqp/connection.hpp"

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <nlohmann/json.hpp>

#include "amqp/rabbitmq.hpp"
#include "utils/log.hpp"

namespace zelkor::amqp {

using log::kAmqpConnection;

asio::awaitable<Result<AmqpSession>> connect_broker(std::string url, std::string edge_id) {
    // Wraps amqp::connect as a Connector, so the daemon goes through the same overload that tests
    // drive with fakes.
    Connector connector = [](std::string u) { return amqp::connect(std::move(u)); };
    // The awaitable is built in a statement of its own and then awaited, keeping the
    // lambda-holding temporary out of the co_await expression.
    auto connecting = connect_broker(std::move(connector), std::move(url), std::move(edge_id));
    co_return co_await std::move(connecting);
}

asio::awaitable<Result<AmqpSession>> connect_broker(Connector connector, std::string url, std::string edge_id) {
    auto connection = co_await connector(std::move(url));
    if (!connection) co_return fail(connection.error());
    log::info(kAmqpConnection, "Connected to AMQP broker");

    auto channel = co_await (*connection)->create_channel();
    if (!channel) co_return fail(channel.error());
    log::info(kAmqpConnection, "AMQP channel created");

    // Filled only after both the connection and the channel exist. Copies handed to the helpers
    // share that channel.
    AmqpSession session;
    // Edge id "e7" gives ctrl queue "e7" and bootstrap queue "edge-bootstrap-e7".
    session.ctrl_queue = edge_id;
    session.bootstrap_queue = std::string(kBootstrapQueuePrefix) + edge_id;
    session.edge_id = std::move(edge_id);
    session.channel = std::move(*channel);
    session.connection = std::move(*connection);

    // The ctrl queue is set up before the bootstrap queue. A failure returns at once and leaves
    // queues already declared as they are.
    if (auto st = co_await declare_bound_queue(session, std::string(kCtrlExchange), session.ctrl_queue); !st) {
        co_return fail(st.error());
    }
    if (auto st = co_await declare_bound_queue(session, std::string(kBootstrapExchange), session.bootstrap_queue);
        !st) {
        co_return fail(st.error());
    }
    // Passive declares: the controller's queues must already exist, and a missing one fails the
    // whole connect.
    if (auto st = co_await declare_queue_passive(session, std::string(kEventQueue)); !st) co_return fail(st.error());
    if (auto st = co_await declare_queue_passive(session, std::string(kReplyQueue)); !st) co_return fail(st.error());
    co_return session;
}

asio::awaitable<Status> declare_bound_queue(AmqpSession session, std::string exchange, std::string queue) {
    auto& ch = *session.channel;
    // Passive, so the exchange must already exist. It is never created here, and a missing one
    // ends the call before any queue is touched.
    if (auto st = co_await ch.exchange_declare(exchange, "direct", ExchangeDeclareOptions{.passive = true}); !st) {
        co_return st;
    }
    log::info(kAmqpConnection, "Exchange {} declared", exchange);

    // Whatever was left from an earlier run goes, with its messages and its settings.
    if (auto deleted = co_await ch.queue_delete(queue, QueueDeleteOptions{}); deleted) {
        log::info(kAmqpConnection, "Queue {} deleted", queue);
    } else {
        // A failed delete, for example of a queue that does not exist yet, is logged and the
        // declare still runs.
        log::warn(kAmqpConnection, "Could not delete queue {} (may not exist): {}", queue, deleted.error().message);
    }

    // Durable, with every other flag false.
    if (auto declared = co_await ch.queue_declare(queue, QueueDeclareOptions{.durable = true}); !declared) {
        co_return fail(declared.error());
    }
    log::info(kAmqpConnection, "Queue {} declared", queue);

    // The routing key is the queue's own name, so the direct exchange delivers messages keyed by
    // that name to this queue.
    if (auto st = co_await ch.queue_bind(queue, exchange, queue); !st) co_return st;
    log::info(kAmqpConnection, "Queue {} bound to exchange {}", queue, exchange);
    co_return Status{};
}

asio::awaitable<Status> declare_queue_passive(AmqpSession session, std::string queue) {
    if (auto declared = co_await session.channel->queue_declare(queue, QueueDeclareOptions{.passive = true});
        !declared) {
        co_return fail(declared.error());
    }
    log::info(kAmqpConnection, "Queue {} declared (passive)", queue);
    co_return Status{};
}

Status encode_bootstrap_request(const BootstrapRequest& request, std::string& buffer) {
    // ordered_json keeps insertion order: jsonrpc, id, method, then params with edge_id,
    // base_version and ctrl_version.
    nlohmann::ordered_json params;
    params["edge_id"] = request.params.edge_id;
    params["base_version"] = request.params.base_version;
    params["ctrl_version"] = request.params.ctrl_version;
    nlohmann::ordered_json j;
    j["jsonrpc"] = request.jsonrpc;
    j["id"] = request.id;
    j["method"] = request.method;
    j["params"] = std::move(params);
    try {
        // Appends to `buffer` rather than replacing it. dump throws on text that is not valid
        // UTF-8, which becomes the returned failure.
        buffer += j.dump();
    } catch (const nlohmann::json::exception& e) {
        return fail(fmt::format("Failed to encode the bootstrap request: {}", e.what()));
    }
    return {};
}

std::string new_request_id() {
    // One generator per call: it is not thread-safe, and seeding it is cheap next to a publish.
    return boost::uuids::to_string(boost::uuids::random_generator()());
}

BootstrapRequest make_bootstrap_request(std::string edge_id, std::uint32_t base_version, std::uint32_t ctrl_version) {
    BootstrapRequest request;
    request.id = new_request_id();
    request.params = BootstrapRequestParams{std::move(edge_id), base_version, ctrl_version};
    return request;
}

asio::awaitable<Result<std::string>> send_bootstrap_request(AmqpSession session, std::uint32_t base_version,
                                                            std::uint32_t ctrl_version) {
    const BootstrapRequest request = make_bootstrap_request(session.edge_id, base_version, ctrl_version);
    std::string body;
    // Reserved up front because the encoded request is small.
    body.reserve(128);
    if (auto st = encode_bootstrap_request(request, body); !st) co_return fail(st.error());

    log::info(kAmqpConnection, "Sending bootstrap request ID {}", request.id);
    // The empty exchange name is AMQP's default exchange, which routes by queue name, here
    // straight to event_queue.
    auto confirmation = co_await session.channel->basic_publish(
        "", std::string(kEventQueue), PublishOptions{}, std::move(body), Properties::with_reply_to(session.bootstrap_queue));
    if (!confirmation) co_return fail(confirmation.error());
    // No confirm mode: the confirmation says nothing worth looking at.
    log::info(kAmqpConnection, "Bootstrap request ID {} sent", request.id);
    // The id is returned so the caller can match the controller's answer to this request.
    co_return request.id;
}

}  // namespace zelkor::amqp
