// The rabbitmq-c client against a real broker.

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <filesystem>
#include <optional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../support/broker.hpp"
#include "../support/tcp_proxy.hpp"
#include "amqp/connection.hpp"
#include "amqp/rabbitmq.hpp"
#include "amqp/stream.hpp"
#include "run_async.hpp"
#include "utils/async/doorbell.hpp"
#include "utils/shared_text.hpp"

namespace zelkor::amqp {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using zelkor::testing::Controller;
using zelkor::testing::ControllerProperties;
using zelkor::testing::run_async;
using zelkor::testing::shared_broker;

std::string unique(const std::string& prefix) { return prefix + "-" + new_request_id(); }

struct Opened {
    std::shared_ptr<Connection> connection;
    std::shared_ptr<Channel> channel;
};

asio::awaitable<Opened> open(const std::string& url) {
    auto conn = co_await connect(url);
    if (!conn) throw std::runtime_error(conn.error().message);
    auto ch = co_await (*conn)->create_channel();
    if (!ch) throw std::runtime_error(ch.error().message);
    co_return Opened{*conn, *ch};
}

const Delivery& as_delivery(const ConsumerEvent& e) {
    if (!std::holds_alternative<Delivery>(e)) throw std::runtime_error("not a delivery");
    return std::get<Delivery>(e);
}

class AmqpClient : public ::testing::Test {
protected:
    testing::Broker& broker = shared_broker();
    Controller controller{broker.port()};
};

TEST_F(AmqpClient, ConsumersGetTheirOwnDeliveriesWithTheirProperties) {
    const std::string q1 = unique("q-ctrl");
    const std::string q2 = unique("q-boot");
    controller.declare_queue(q1, false);
    controller.declare_queue(q2, false);

    struct Sent {
        std::string queue;
        std::string body;
        ControllerProperties props;
    };
    const std::vector<Sent> sent = {
        {q1, "first", {.correlation_id = "corr-1", .reply_to = "reply_queue"}},
        {q2, "to boot", {.reply_to = "edge-bootstrap-x"}},
        {q1, "no props", {}},
        {q1, "empty corr", {.correlation_id = ""}},
        {q2, std::string("bin\0ary\xFF", 8), {.correlation_id = "c2"}},
    };

    auto [ctrl_events, boot_events] =
        run_async([&]() -> asio::awaitable<std::pair<std::vector<Delivery>, std::vector<Delivery>>> {
            auto opened = co_await open(broker.url());
            auto ctrl = co_await opened.channel->basic_consume(q1, "ctrl-consumer", ConsumeOptions{.no_ack = true});
            auto boot = co_await opened.channel->basic_consume(q2, "boot-consumer", ConsumeOptions{.no_ack = true});
            if (!ctrl || !boot) throw std::runtime_error("basic.consume failed");
            for (const auto& s : sent) controller.publish("", s.queue, s.body, s.props);
            std::vector<Delivery> a, b;
            for (int i = 0; i < 3; ++i) a.push_back(as_delivery(co_await (*ctrl)->next()));
            for (int i = 0; i < 2; ++i) b.push_back(as_delivery(co_await (*boot)->next()));
            co_return std::pair{a, b};
        }());

    const auto check = [](const Delivery& d, const Sent& s, const std::string& tag) {
        EXPECT_EQ(d.body, s.body);
        EXPECT_EQ(d.consumer_tag, tag);
        EXPECT_EQ(d.routing_key, s.queue);
        EXPECT_EQ(d.properties.correlation_id, s.props.correlation_id) << s.body;
        EXPECT_EQ(d.properties.reply_to, s.props.reply_to) << s.body;
    };
    check(ctrl_events[0], sent[0], "ctrl-consumer");
    check(ctrl_events[1], sent[2], "ctrl-consumer");
    check(ctrl_events[2], sent[3], "ctrl-consumer");
    check(boot_events[0], sent[1], "boot-consumer");
    check(boot_events[1], sent[4], "boot-consumer");
}

TEST_F(AmqpClient, PublishSendsOnlyTheGivenProperties) {
    const std::string q = unique("q-pub");
    controller.declare_queue(q, false);
    struct Case {
        std::string body;
        Properties props;
    };
    const std::vector<Case> cases = {
        {R"({"jsonrpc":"2.0"})", Properties::with_correlation_id("6f1c7c1e-7d32-4bd2-9c55-0d1c1f5f8a10")},
        {"error reply without id", Properties::with_correlation_id("")},
        {"bootstrap", Properties::with_reply_to("edge-bootstrap-E")},
        {"", Properties()},
        {"both", Properties("c", "r")},
        // Larger than one frame: split by the client, joined by the broker.
        {std::string(300000, 'x'), Properties::with_correlation_id("big")},
    };
    run_async([&]() -> asio::awaitable<void> {
        auto opened = co_await open(broker.url());
        for (const auto& c : cases) {
            auto confirmation = co_await opened.channel->basic_publish("", q, PublishOptions{}, c.body, c.props);
            if (!confirmation) throw std::runtime_error(confirmation.error().message);
            EXPECT_EQ(*confirmation, Confirmation::NotRequested);
        }
        // The broker has read every publish once it answers a method sent after them (see
        // ConcurrentPublishesArriveWhole).
        auto info = co_await opened.channel->queue_declare(q, QueueDeclareOptions{.passive = true});
        EXPECT_TRUE(info.has_value());
    }());
    for (const auto& c : cases) {
        auto got = controller.get(q);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->body, c.body);
        EXPECT_EQ(got->correlation_id, c.props.correlation_id);
        EXPECT_EQ(got->reply_to, c.props.reply_to);
    }
}

// A body in parts reaches the broker as the parts joined: a small one written by the publishing
// task's thread, a large one a slice at a time by the connection thread, from where its shared
// text stands, in one piece or in many.
TEST_F(AmqpClient, PublishedPartsArriveJoined) {
    const std::string q = unique("q-parts");
    controller.declare_queue(q, false);
    std::vector<BodyParts> cases;
    std::vector<std::string> expected;
    const auto add = [&](std::string head, std::shared_ptr<const utils::SharedText> shared, std::string tail) {
        expected.push_back(head);
        for (const auto piece : shared->pieces()) expected.back().append(piece);
        expected.back().append(tail);
        BodyParts b;
        b.head = std::move(head);
        b.shared = std::move(shared);
        b.tail = std::move(tail);
        cases.push_back(std::move(b));
    };
    const auto one = [](std::string text) { return std::make_shared<const utils::SharedText>(std::move(text)); };
    // Members kept in the order they were read, named the other way round, with empty pieces
    // between some of them: what a reply whose members are sorted after reading carries.
    const auto in_pieces = [](std::size_t members, std::size_t member_max) {
        auto store = std::make_shared<std::string>();
        std::vector<std::pair<std::size_t, std::size_t>> spans;
        for (std::size_t i = 0; i < members; ++i) {
            const std::size_t length = 1 + (i * 7919) % member_max;
            spans.emplace_back(store->size(), length);
            store->append(fmt::format("{:0>{}}", i, length).substr(0, length));
        }
        std::vector<std::string_view> pieces;
        for (std::size_t i = members; i-- > 0;) {
            pieces.push_back(std::string_view(*store).substr(spans[i].first, spans[i].second));
            if (i % 5 == 0) pieces.emplace_back();
        }
        const std::size_t held = store->capacity();
        return std::make_shared<const utils::SharedText>(std::move(pieces), std::move(store), held);
    };
    add(R"({"jsonrpc":"2.0","result":)", one(R"({"rules":[]})"), "}");
    add("", one(""), "");
    // Past one frame and past one slice: the parts end within frames.
    add(std::string(1000, 'h'), one(std::string(3u << 20, 's')), std::string(777, 't'));
    add("[", in_pieces(200, 40), "]");  // small: joined by the publishing task
    add(std::string(1000, 'h'), in_pieces(6000, 1500), std::string(777, 't'));  // frames and slices over pieces
    ASSERT_GT(cases.back().size(), 3u << 20);
    run_async([&]() -> asio::awaitable<void> {
        auto opened = co_await open(broker.url());
        for (const auto& c : cases) {
            auto confirmation = co_await opened.channel->basic_publish_parts("", q, PublishOptions{}, c,
                                                                             Properties::with_correlation_id("p"));
            if (!confirmation) throw std::runtime_error(confirmation.error().message);
        }
        auto info = co_await opened.channel->queue_declare(q, QueueDeclareOptions{.passive = true});
        EXPECT_TRUE(info.has_value());
    }());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        auto got = controller.get(q);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->body.size(), cases[i].size());
        EXPECT_TRUE(got->body == expected[i]);
        EXPECT_EQ(got->correlation_id, "p");
    }
}

// Replies are published by many handler tasks at once on several threads; each message must
// reach the broker whole.
// Small publications are written by the publishing tasks' threads, large ones by the connection
// thread: the sizes alternate so that both ways share the connection at once.
std::size_t body_size(int i) { return (i % 2 == 0 ? 20000u : 70000u) + static_cast<std::size_t>(i); }

TEST_F(AmqpClient, ConcurrentPublishesArriveWhole) {
    const std::string q = unique("q-many");
    controller.declare_queue(q, false);
    constexpr int kTasks = 64;
    run_async(
        [&]() -> asio::awaitable<void> {
            auto opened = co_await open(broker.url());
            auto ex = co_await asio::this_coro::executor;
            // Each task reports its outcome here (empty text: published).
            auto done = std::make_shared<asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>>(
                ex, kTasks);
            for (int i = 0; i < kTasks; ++i) {
                asio::co_spawn(
                    ex,
                    [ch = opened.channel, i, q, done]() -> asio::awaitable<void> {
                        const std::string body = std::to_string(i) + ":" + std::string(body_size(i), 'a' + i % 26);
                        auto r = co_await ch->basic_publish("", q, {}, body, Properties::with_correlation_id(std::to_string(i)));
                        std::string outcome = r ? std::string() : r.error().message;
                        co_await done->async_send(boost::system::error_code(), std::move(outcome), asio::use_awaitable);
                    },
                    asio::detached);
            }
            for (int i = 0; i < kTasks; ++i) {
                const std::string outcome = co_await done->async_receive(asio::use_awaitable);
                EXPECT_EQ(outcome, "");
            }
            // A publish completes once its frames are written; the broker answers a method on the
            // same channel only after it has read the frames before it. Without this round trip
            // the connection could end (its close waits 2 s for the broker) while a slow broker
            // still had publishes unread in its socket, and those are lost.
            auto info = co_await opened.channel->queue_declare(q, QueueDeclareOptions{.passive = true});
            EXPECT_TRUE(info.has_value());
        }(),
        4);
    std::set<int> seen;
    for (int n = 0; n < kTasks; ++n) {
        auto got = controller.get(q);
        ASSERT_TRUE(got.has_value());
        const int i = std::stoi(*got->correlation_id);
        EXPECT_EQ(got->body, std::to_string(i) + ":" + std::string(body_size(i), 'a' + i % 26));
        seen.insert(i);
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kTasks));
}

TEST_F(AmqpClient, RefusedMethodClosesTheChannelAndEndsItsConsumers) {
    const std::string q = unique("q-live");
    controller.declare_queue(q, false);
    struct Outcome {
        Result<QueueInfo> missing;
        std::vector<ConsumerEvent> events;
        Result<QueueInfo> same_channel;
        Result<QueueInfo> new_channel;
    };
    auto out = run_async([&]() -> asio::awaitable<Outcome> {
        auto opened = co_await open(broker.url());
        auto consumer = co_await opened.channel->basic_consume(q, "ctrl-consumer", ConsumeOptions{.no_ack = true});
        if (!consumer) throw std::runtime_error(consumer.error().message);
        // Filled field by field: a brace-initialised aggregate must not hold a co_await (GCC 12).
        Outcome o{fail("unset"), {}, fail("unset"), fail("unset")};
        o.missing = co_await opened.channel->queue_declare("no-such-queue", QueueDeclareOptions{.passive = true});
        o.events.push_back(co_await (*consumer)->next());
        o.events.push_back(co_await (*consumer)->next());
        o.same_channel = co_await opened.channel->queue_declare(q, QueueDeclareOptions{.passive = true});
        auto second = co_await opened.connection->create_channel();
        if (!second) throw std::runtime_error(second.error().message);
        o.new_channel = co_await (*second)->queue_declare(q, QueueDeclareOptions{.passive = true});
        co_return o;
    }());

    const std::string closed = "channel closed by server: 404 NOT_FOUND - no queue 'no-such-queue' in vhost '/'";
    ASSERT_FALSE(out.missing);
    EXPECT_EQ(out.missing.error().message, "queue.declare failed: " + closed);
    ASSERT_TRUE(std::holds_alternative<Error>(out.events[0]));
    EXPECT_EQ(std::get<Error>(out.events[0]).message, closed);
    EXPECT_TRUE(std::holds_alternative<StreamEnded>(out.events[1]));
    // The channel stays closed; the connection is still good for a new one.
    ASSERT_FALSE(out.same_channel);
    EXPECT_EQ(out.same_channel.error().message, "queue.declare failed: " + closed);
    EXPECT_TRUE(out.new_channel) << out.new_channel.error().message;
}

TEST_F(AmqpClient, ConnectFailuresCarryTheClientsText) {
    const int closed_port = zelkor::testing::broker_detail::free_port();
    struct Case {
        std::string url;
        std::string expected_start;
    };
    const std::vector<Case> cases = {
        {"http://guest:secret@127.0.0.1/", "Invalid AMQP URL: "},
        {"amqps://guest:secret@127.0.0.1/", "Invalid AMQP URL: amqps (TLS) is not supported"},
        {"amqp://guest:guest@127.0.0.1:" + std::to_string(closed_port) + "/%2F",
         "Failed to connect to 127.0.0.1:" + std::to_string(closed_port) + ": "},
        {"amqp://guest:secret@127.0.0.1:" + std::to_string(broker.port()) + "/%2F",
         "AMQP login to 127.0.0.1:" + std::to_string(broker.port()) + " failed: "},
        {"amqp://guest:guest@127.0.0.1:" + std::to_string(broker.port()) + "/no-such-vhost",
         "AMQP login to 127.0.0.1:" + std::to_string(broker.port()) + " failed: "},
    };
    for (const auto& c : cases) {
        auto r = run_async(connect(c.url));
        ASSERT_FALSE(r) << c.url;
        EXPECT_EQ(r.error().message.rfind(c.expected_start, 0), 0u) << r.error().message;
        EXPECT_EQ(r.error().message.find("secret"), std::string::npos) << r.error().message;
    }
}

// A peer that accepts the TCP connection and never speaks AMQP: a caller's time limit must win
// and dropping the connect must not block.
TEST_F(AmqpClient, AbandonedConnectReturnsAtTheCallersLimit) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 8), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const std::string url = "amqp://guest:guest@127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/%2F";

    const bool timed_out = run_async([&]() -> asio::awaitable<bool> {
        asio::steady_timer limit(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
        auto r = co_await (connect(url) || limit.async_wait(asio::use_awaitable));
        co_return r.index() == 1;
    }());
    EXPECT_TRUE(timed_out);
    ::close(fd);
}

// A consumer that falls behind stops the connection's reading: what it has not taken waits in the
// socket and the broker, not in the client's memory; once it catches up, everything arrives.
TEST_F(AmqpClient, ALaggingConsumerHoldsABoundedBacklog) {
    const std::string q = unique("q-flood");
    controller.declare_queue(q, false);
    constexpr int kMessages = 3000;
    for (int i = 0; i < kMessages; ++i) controller.publish("", q, std::to_string(i));
    const auto [backlog, total] = run_async([&]() -> asio::awaitable<std::pair<int, int>> {
        auto opened = co_await open(broker.url());
        auto consumer = co_await opened.channel->basic_consume(q, "ctrl-consumer", ConsumeOptions{.no_ack = true});
        if (!consumer) throw std::runtime_error(consumer.error().message);
        asio::steady_timer lag(co_await asio::this_coro::executor, std::chrono::milliseconds(1500));
        co_await lag.async_wait(asio::use_awaitable);
        int held = 0;
        int next = 0;
        while (auto event = (*consumer)->try_next()) {
            EXPECT_EQ(as_delivery(*event).body, std::to_string(next++));
            ++held;
        }
        while (next < kMessages) {
            auto event = co_await (*consumer)->next();
            EXPECT_EQ(as_delivery(event).body, std::to_string(next++));
        }
        co_return std::pair{held, next};
    }());
    EXPECT_GT(backlog, 0);
    EXPECT_LT(backlog, 1000) << "the client kept reading for a consumer that took nothing";
    EXPECT_EQ(total, kMessages);
}

// A consumer that takes nothing for several heartbeat periods keeps the connection from reading.
// Heartbeats still go out meanwhile, so the broker keeps the connection: once the consumer takes
// again, every message arrives and the connection still publishes.
TEST_F(AmqpClient, HeartbeatsFlowWhileAConsumerLagsForSeveralPeriods) {
    const std::string q = unique("q-beat");
    controller.declare_queue(q, false);
    constexpr int kMessages = 2000;
    for (int i = 0; i < kMessages; ++i) controller.publish("", q, std::to_string(i));
    const auto [taken, echoed] = run_async([&]() -> asio::awaitable<std::pair<int, std::string>> {
        auto conn = co_await connect(broker.url(), ConnectSettings{std::chrono::seconds(2)});
        if (!conn) throw std::runtime_error(conn.error().message);
        auto ch = co_await (*conn)->create_channel();
        if (!ch) throw std::runtime_error(ch.error().message);
        auto consumer = co_await (*ch)->basic_consume(q, "ctrl-consumer", ConsumeOptions{.no_ack = true});
        if (!consumer) throw std::runtime_error(consumer.error().message);
        // Five periods: the broker gives up on a peer it has not heard from for two.
        asio::steady_timer lag(co_await asio::this_coro::executor, std::chrono::seconds(10));
        co_await lag.async_wait(asio::use_awaitable);
        int next = 0;
        while (next < kMessages) {
            auto event = co_await (*consumer)->next();
            if (auto* error = std::get_if<Error>(&event)) {
                throw std::runtime_error("after " + std::to_string(next) + " messages: " + error->message);
            }
            EXPECT_EQ(as_delivery(event).body, std::to_string(next++));
        }
        auto sent = co_await (*ch)->basic_publish("", q, {}, "still here", {});
        if (!sent) throw std::runtime_error(sent.error().message);
        auto event = co_await (*consumer)->next();
        co_return std::pair{next, as_delivery(event).body};
    }());
    EXPECT_EQ(taken, kMessages);
    EXPECT_EQ(echoed, "still here");
}

// How a connection with a consumer and publishing tasks met a black hole.
struct SilenceOutcome {
    bool noticed = false;
    std::chrono::steady_clock::duration after{};  // from the start of the black hole
    std::string consumer_error;
    std::vector<std::string> publish_errors;  // one per publishing task
};

using Reports = asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;

// Publishes unroutable bodies (the broker drops them, so its memory does not grow with the test)
// until a publication fails; reports its first publication (an empty text), then the failure.
asio::awaitable<void> publish_until_failure(std::shared_ptr<Channel> channel, std::size_t body_size,
                                            std::shared_ptr<Reports> reports) {
    const std::string body(body_size, 'r');
    for (bool first = true;; first = false) {
        auto sent = co_await channel->basic_publish("", "no-queue-takes-this", {}, body, {});
        if (!sent) {
            co_await reports->async_send(boost::system::error_code(), sent.error().message, asio::use_awaitable);
            co_return;
        }
        if (first) co_await reports->async_send(boost::system::error_code(), "", asio::use_awaitable);
    }
}

// The events of a consumer that takes none, with a bell rung on each one put in.
struct Untaken {
    std::shared_ptr<EventStream> stream;
    std::shared_ptr<utils::Doorbell> bell = std::make_shared<utils::Doorbell>();
};

// Lets the consumer lag: returns once the connection has stopped reading for it.
asio::awaitable<Untaken> lag_behind(const std::shared_ptr<Consumer>& consumer) {
    const auto* streamed = dynamic_cast<const StreamConsumer*>(consumer.get());
    if (streamed == nullptr) throw std::runtime_error("not a stream consumer");
    Untaken untaken{streamed->stream()};
    consumer->ring_on_event(untaken.bell);
    while (!untaken.stream->backlogged(kConsumerBacklogEvents, kConsumerBacklogBytes)) {
        co_await untaken.bell->wait();
    }
    co_return untaken;
}

// The lagging consumer's first event after the backlog that ends its stream, or nothing before
// `limit` expires.
asio::awaitable<std::optional<ConsumerEvent>> end_of_untaken(Untaken& untaken, asio::steady_timer& limit) {
    for (;;) {
        auto either = untaken.bell->wait() || limit.async_wait(asio::use_awaitable);
        auto rung = co_await std::move(either);
        if (rung.index() == 1) co_return std::nullopt;
        if (!untaken.stream->closed()) continue;
        for (;;) {
            auto event = untaken.stream->try_next();
            if (!event || !std::holds_alternative<Delivery>(*event)) co_return event;
        }
    }
}

asio::awaitable<SilenceOutcome> black_hole_while_publishing(std::string url, std::string queue,
                                                            testing::TcpProxy& proxy, std::size_t body_size,
                                                            int publishers, bool consumer_lags) {
    auto conn = co_await connect(url, ConnectSettings{std::chrono::seconds(1)});
    if (!conn) throw std::runtime_error(conn.error().message);
    auto ch = co_await (*conn)->create_channel();
    if (!ch) throw std::runtime_error(ch.error().message);
    auto consumer = co_await (*ch)->basic_consume(queue, "ctrl-consumer", ConsumeOptions{.no_ack = true});
    if (!consumer) throw std::runtime_error(consumer.error().message);
    std::optional<Untaken> untaken;
    if (consumer_lags) untaken = co_await lag_behind(*consumer);

    const auto ex = co_await asio::this_coro::executor;
    auto reports = std::make_shared<Reports>(ex, 2 * publishers);
    for (int i = 0; i < publishers; ++i) {
        asio::co_spawn(asio::make_strand(ex), publish_until_failure(*ch, body_size, reports),
                       asio::detached);
    }
    for (int i = 0; i < publishers; ++i) {
        const std::string first = co_await reports->async_receive(asio::use_awaitable);
        if (!first.empty()) throw std::runtime_error("publishing failed before the black hole: " + first);
    }

    proxy.black_hole();
    SilenceOutcome out;
    const auto start = std::chrono::steady_clock::now();
    // A safety net far beyond the bound, so that the case fails rather than hangs.
    asio::steady_timer limit(ex, std::chrono::seconds(20));
    if (untaken) {
        const auto event = co_await end_of_untaken(*untaken, limit);
        out.noticed = event.has_value();
        if (const auto* error = event ? std::get_if<Error>(&*event) : nullptr) out.consumer_error = error->message;
    } else {
        auto either = (*consumer)->next() || limit.async_wait(asio::use_awaitable);
        auto first = co_await std::move(either);
        // The consumer's event and the timer's end in one variant: the event's alternatives, then
        // the timer's.
        out.noticed = !std::holds_alternative<std::monostate>(first);
        if (const auto* error = std::get_if<Error>(&first)) out.consumer_error = error->message;
    }
    out.after = std::chrono::steady_clock::now() - start;
    if (out.noticed) {
        for (int i = 0; i < publishers; ++i) {
            out.publish_errors.push_back(co_await reports->async_receive(asio::use_awaitable));
        }
    }
    co_return out;
}

// A network path that drops everything (a relay that stops forwarding and keeps the connection
// open) is noticed within three heartbeat intervals whatever the connection is writing: large
// publications written by the connection thread, small ones gathered on the publishing tasks'
// threads, or nothing. A write that cannot progress must not keep the connection from its
// heartbeat rule (two intervals without a frame from the broker) until TCP gives up, minutes later.
// Nor may a consumer that lags and so keeps the connection from reading: what the socket holds
// unread still tells whether the broker talks, as long as there is room for more.
TEST_F(AmqpClient, ASilentBrokerIsNoticedWithinThreeHeartbeatsWhateverIsBeingWritten) {
    struct Case {
        std::string name;
        std::size_t body_size;
        int publishers;
        bool consumer_lags = false;
    };
    const std::vector<Case> cases = {
        {"idle", 0, 0},
        {"large publications", 12u << 20, 2},
        {"small publications", 32u << 10, 8},
        {"a lagging consumer", 0, 0, true},
        {"large publications and a lagging consumer", 12u << 20, 2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TcpProxy proxy(broker.port());
        const std::string url = "amqp://guest:guest@127.0.0.1:" + std::to_string(proxy.port()) + "/%2F";
        const std::string q = unique("q-hole");
        controller.declare_queue(q, false);
        // A few more than the connection holds for a consumer: the rest waits in its socket, which
        // has room for far more.
        const int waiting = c.consumer_lags ? static_cast<int>(kConsumerBacklogEvents) + 50 : 0;
        for (int i = 0; i < waiting; ++i) controller.publish("", q, std::to_string(i));
        const auto out =
            run_async(black_hole_while_publishing(url, q, proxy, c.body_size, c.publishers, c.consumer_lags), 4);
        ASSERT_TRUE(out.noticed) << "not noticed within 20 s";
        EXPECT_LT(out.after, std::chrono::seconds(3))
            << std::chrono::duration_cast<std::chrono::milliseconds>(out.after).count() << " ms";
        // The library's words, as when it finds the silence itself while reading.
        const std::string reason = "heartbeat timeout, connection closed";
        EXPECT_EQ(out.consumer_error, "connection lost: " + reason);
        // What was being written is dropped with the reason, and so is what waited behind it.
        ASSERT_EQ(out.publish_errors.size(), static_cast<std::size_t>(c.publishers));
        for (const auto& e : out.publish_errors) EXPECT_TRUE(e.ends_with(reason)) << e;
    }
}

// A slow uplink is not a dead one. A large reply goes out at 10 KB/s for three times the write's
// rest limit: the socket takes octets all along, though it reports room for more only once a
// third of its buffer is free, so the connection stays and the reply arrives whole once the path
// is fast again. The broker's requests that come meanwhile fill the socket nobody reads during the
// write and hold back its heartbeats: that is no silence either.
TEST_F(AmqpClient, ASlowUplinkKeepsTheConnectionAndTheReplyArrivesWhole) {
    struct Case {
        std::string name;
        int requests;  // sent to the connection's consumer during the slow write
    };
    const std::vector<Case> cases = {
        {"replies only", 0},
        {"requests fill the socket meanwhile", 2000},
    };
    static constexpr std::size_t kReply = 12u << 20;
    static constexpr std::size_t kRequest = 4u << 10;
    constexpr auto kRestLimit = std::chrono::seconds(1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TcpProxy proxy(broker.port(), 4096);
        const std::string url = "amqp://guest:guest@127.0.0.1:" + std::to_string(proxy.port()) + "/%2F";
        const std::string replies = unique("q-replies");
        const std::string requests = unique("q-requests");
        controller.declare_queue(replies, false);
        controller.declare_queue(requests, false);
        const auto taken = run_async(
            [&]() -> asio::awaitable<int> {
                auto conn = co_await connect(url, ConnectSettings{std::chrono::seconds(1), kRestLimit});
                if (!conn) throw std::runtime_error(conn.error().message);
                auto ch = co_await (*conn)->create_channel();
                if (!ch) throw std::runtime_error(ch.error().message);
                auto consumer =
                    co_await (*ch)->basic_consume(requests, "ctrl-consumer", ConsumeOptions{.no_ack = true});
                if (!consumer) throw std::runtime_error(consumer.error().message);
                // A first reply at full speed: the socket's buffers grow as on a busy connection.
                std::string first_reply(kReply, 'a');
                auto first = co_await (*ch)->basic_publish("", replies, {}, std::move(first_reply), {});
                if (!first) throw std::runtime_error(first.error().message);
                // Its last octets have passed: the broker answers after it has read them.
                auto passed = co_await (*ch)->queue_declare(replies, QueueDeclareOptions{.passive = true});
                if (!passed) throw std::runtime_error(passed.error().message);

                proxy.throttle_to_server(10u << 10);
                const auto ex = co_await asio::this_coro::executor;
                auto outcome = std::make_shared<Reports>(ex, 1);
                asio::co_spawn(
                    ex,
                    [ch = *ch, replies, outcome]() -> asio::awaitable<void> {
                        std::string reply(kReply, 'b');
                        auto sent = co_await ch->basic_publish("", replies, {}, std::move(reply), {});
                        std::string text = sent ? std::string() : sent.error().message;
                        co_await outcome->async_send(boost::system::error_code(), std::move(text), asio::use_awaitable);
                    },
                    asio::detached);
                for (int i = 0; i < c.requests; ++i) controller.publish("", requests, std::string(kRequest, 'r'));
                asio::steady_timer slow(ex, 3 * kRestLimit);
                co_await slow.async_wait(asio::use_awaitable);
                proxy.throttle_to_server(0);

                EXPECT_EQ(co_await outcome->async_receive(asio::use_awaitable), "");
                int got = 0;
                while (got < c.requests) {
                    auto event = co_await (*consumer)->next();
                    if (const auto* error = std::get_if<Error>(&event)) {
                        throw std::runtime_error("after " + std::to_string(got) + " requests: " + error->message);
                    }
                    EXPECT_EQ(as_delivery(event).body.size(), kRequest);
                    ++got;
                }
                // The broker answers a method only after it has read the frames before it.
                auto info = co_await (*ch)->queue_declare(replies, QueueDeclareOptions{.passive = true});
                if (!info) throw std::runtime_error(info.error().message);
                co_return got;
            }(),
            4);
        EXPECT_EQ(taken, c.requests);
        for (const char fill : {'a', 'b'}) {
            auto got = controller.get(replies);
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(got->body.size(), kReply);
            EXPECT_EQ(got->body.find_first_not_of(fill), std::string::npos);
        }
    }
}

// Bodies are gathered frame by frame: one spanning many frames, and an empty one, arrive whole and
// in order with the small ones around them.
// Up to the consumer's max_body a body arrives whole; one byte more and it arrives empty, with the
// length it was announced with, and the messages after it arrive whole again.
TEST_F(AmqpClient, BodiesOfAnySizeArriveWhole) {
    const std::string q = unique("q-sizes");
    controller.declare_queue(q, false);
    std::string large(3 * 131072 + 17, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7919 % 251);
    const std::vector<std::string> bodies = {"first", large, "", large + "x", "last"};
    for (const auto& b : bodies) controller.publish("", q, b, {.correlation_id = std::to_string(b.size())});
    const auto got = run_async([&]() -> asio::awaitable<std::vector<Delivery>> {
        auto opened = co_await open(broker.url());
        auto consumer = co_await opened.channel->basic_consume(
            q, "ctrl-consumer", ConsumeOptions{.no_ack = true, .max_body = 3 * 131072 + 17});
        if (!consumer) throw std::runtime_error(consumer.error().message);
        std::vector<Delivery> seen;
        while (seen.size() < bodies.size()) seen.push_back(as_delivery(co_await (*consumer)->next()));
        co_return seen;
    }());
    ASSERT_EQ(got.size(), bodies.size());
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        const std::string kept = i == 3 ? "" : bodies[i];
        EXPECT_TRUE(got[i].body == kept) << "message " << i << " has " << got[i].body.size() << " bytes";
        EXPECT_EQ(got[i].body_size, bodies[i].size());
        EXPECT_EQ(got[i].properties.correlation_id, std::to_string(bodies[i].size()));
    }
}

std::size_t thread_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// A connection still open when its io_context goes away (here: held past it) has its thread
// stopped and joined by then, so nothing is posted to the destroyed executors afterwards.
TEST_F(AmqpClient, ConnectionThreadEndsWithItsExecutionContext) {
    const std::string q = unique("q-ctx");
    controller.declare_queue(q, false);
    const std::size_t before = thread_count();
    std::shared_ptr<Connection> kept;
    std::shared_ptr<Consumer> consumer;
    {
        asio::io_context ctx;
        const std::string url = broker.url();
        // A connection with a consumer keeps its context busy (the reactor watches its socket),
        // so the context runs until each step is done rather than until it runs out of work.
        const auto run_until = [&ctx](auto& future) {
            while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready && !ctx.stopped()) {
                ctx.run_one();
            }
            ctx.restart();
        };
        auto opened = asio::co_spawn(ctx, open(url), asio::use_future);
        run_until(opened);
        Opened o = opened.get();
        kept = o.connection;
        auto started = asio::co_spawn(ctx, o.channel->basic_consume(q, "ctrl-consumer", ConsumeOptions{.no_ack = true}),
                                      asio::use_future);
        run_until(started);
        consumer = *started.get();
        EXPECT_GT(thread_count(), before);
    }
    EXPECT_EQ(thread_count(), before);
    consumer.reset();
    kept.reset();
}

// Run last in this file: it stops the shared broker and starts it again.
TEST_F(AmqpClient, BrokerStopEndsTheConsumersAndRestartServesAgain) {
    const std::string q = unique("q-stop");
    controller.declare_queue(q, true);
    const auto events = run_async([&]() -> asio::awaitable<std::vector<ConsumerEvent>> {
        auto opened = co_await open(broker.url());
        auto consumer = co_await opened.channel->basic_consume(q, "ctrl-consumer", ConsumeOptions{.no_ack = true});
        if (!consumer) throw std::runtime_error(consumer.error().message);
        broker.stop();
        std::vector<ConsumerEvent> seen;
        for (;;) {
            seen.push_back(co_await (*consumer)->next());
            if (std::holds_alternative<StreamEnded>(seen.back())) break;
        }
        auto publish = co_await opened.channel->basic_publish("", q, {}, "lost", {});
        EXPECT_FALSE(publish);
        co_return seen;
    }());
    broker.start();
    ASSERT_GE(events.size(), 1u);
    for (std::size_t i = 0; i + 1 < events.size(); ++i) {
        ASSERT_TRUE(std::holds_alternative<Error>(events[i]));
        EXPECT_FALSE(std::get<Error>(events[i]).message.empty());
    }

    Controller after(broker.port());
    EXPECT_TRUE(after.queue_exists(q));  // durable: kept across the restart
    const bool ok = run_async([&]() -> asio::awaitable<bool> {
        auto opened = co_await open(broker.url());
        co_return static_cast<bool>(co_await opened.channel->queue_declare(q, QueueDeclareOptions{.passive = true}));
    }());
    EXPECT_TRUE(ok);
}

}  // namespace
}  // namespace zelkor::amqp
