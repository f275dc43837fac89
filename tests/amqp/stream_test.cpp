#include "amqp/stream.hpp"

#include <chrono>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "run_async.hpp"

namespace zelkor::amqp {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using zelkor::testing::run_async;

Delivery delivery(std::string body) {
    Delivery d;
    d.body = std::move(body);
    return d;
}

std::string body_of(const std::optional<ConsumerEvent>& e) {
    if (!e || !std::holds_alternative<Delivery>(*e)) return "<none>";
    return std::get<Delivery>(*e).body;
}

TEST(EventStream, GivesEventsInOrderThenAStickyEnd) {
    auto stream = std::make_shared<EventStream>();
    StreamConsumer consumer("ctrl-consumer", stream);
    EXPECT_FALSE(consumer.try_next().has_value());

    stream->push(delivery("a"));
    stream->push(delivery("b"));
    stream->fail(Error("connection lost"));
    stream->push(delivery("after the end"));
    stream->end();

    EXPECT_EQ(body_of(consumer.try_next()), "a");
    EXPECT_EQ(body_of(consumer.try_next()), "b");
    auto err = consumer.try_next();
    ASSERT_TRUE(err && std::holds_alternative<Error>(*err));
    EXPECT_EQ(std::get<Error>(*err).message, "connection lost");
    for (int i = 0; i < 3; ++i) {
        auto end = consumer.try_next();
        ASSERT_TRUE(end.has_value());
        EXPECT_TRUE(std::holds_alternative<StreamEnded>(*end));
    }
    EXPECT_TRUE(stream->closed());
}

// A large body has room only beside the bodies not yet read, wherever they are: in the stream,
// or taken out (waiting for their turn, or being read) until their delivery's consumer_room is let
// go. A small body always has room, and any body when nothing is unread.
TEST(EventStream, RoomForABodyCountsTheBodiesUntilTheirRoomIsLetGo) {
    constexpr std::size_t kBound = 200u << 10;
    const std::size_t large = 150u << 10;
    auto stream = std::make_shared<EventStream>();
    EXPECT_TRUE(stream->has_room_for(kBound * 4, kBound)) << "nothing unread";
    stream->push(delivery(std::string(large, 'a')));
    EXPECT_FALSE(stream->has_room_for(large, kBound));
    EXPECT_TRUE(stream->has_room_for(kAlwaysRoomBody, kBound)) << "a small body";
    EXPECT_TRUE(stream->has_room_for(kBound - large, kBound)) << "one that fits";

    auto first = stream->try_next();
    ASSERT_EQ(body_of(first), std::string(large, 'a'));
    EXPECT_FALSE(stream->backlogged(10, kBound)) << "the stream itself is empty";
    EXPECT_FALSE(stream->has_room_for(large, kBound)) << "taken out, not yet read";
    // The body moves on with its room (as a handler's reader takes it): still unread.
    Delivery moved = std::get<Delivery>(std::move(*first));
    first.reset();
    EXPECT_FALSE(stream->has_room_for(large, kBound));
    moved.consumer_room.reset();
    EXPECT_TRUE(stream->has_room_for(large, kBound)) << "read";
    // A room outliving its stream touches nothing freed.
    stream->push(delivery("late"));
    auto late = stream->try_next();
    stream.reset();
    late.reset();
}

TEST(EventStream, NextWaitsForAPushFromAnotherThread) {
    auto stream = std::make_shared<EventStream>();
    StreamConsumer consumer("boot-consumer", stream);
    std::thread producer([stream] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        stream->push(delivery("x"));
        stream->end();
    });
    auto [first, second] = run_async([&]() -> asio::awaitable<std::pair<ConsumerEvent, ConsumerEvent>> {
        auto a = co_await consumer.next();
        auto b = co_await consumer.next();
        co_return std::pair{std::move(a), std::move(b)};
    }());
    producer.join();
    ASSERT_TRUE(std::holds_alternative<Delivery>(first));
    EXPECT_EQ(std::get<Delivery>(first).body, "x");
    EXPECT_TRUE(std::holds_alternative<StreamEnded>(second));
}

// A wait given up for something else (a stop request, the other consumer) loses nothing: the
// event that comes later is still there, and the abandoned waits do not pile up or keep the
// io_context busy.
TEST(EventStream, CancelledWaitsLoseNothing) {
    auto stream = std::make_shared<EventStream>();
    StreamConsumer consumer("ctrl-consumer", stream);
    const int timeouts = run_async([&]() -> asio::awaitable<int> {
        auto ex = co_await asio::this_coro::executor;
        int n = 0;
        for (int i = 0; i < 50; ++i) {
            asio::steady_timer timer(ex, std::chrono::milliseconds(1));
            auto r = co_await (consumer.ready() || timer.async_wait(asio::use_awaitable));
            if (r.index() == 1) ++n;
        }
        co_return n;
    }());
    EXPECT_EQ(timeouts, 50);
    stream->push(delivery("late"));
    auto got = run_async(consumer.next());
    ASSERT_TRUE(std::holds_alternative<Delivery>(got));
    EXPECT_EQ(std::get<Delivery>(got).body, "late");
}

// Both streams watched at once, the first one preferred whenever both have something.
TEST(EventStream, ReadyOfEitherStreamWakesAWatcher) {
    auto first = std::make_shared<EventStream>();
    auto second = std::make_shared<EventStream>();
    StreamConsumer ctrl("ctrl-consumer", first);
    StreamConsumer boot("boot-consumer", second);
    std::thread producer([second] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        second->push(delivery("from boot"));
    });
    auto got = run_async([&]() -> asio::awaitable<std::string> {
        for (;;) {
            if (auto e = ctrl.try_next()) co_return "ctrl:" + body_of(e);
            if (auto e = boot.try_next()) co_return "boot:" + body_of(e);
            co_await (ctrl.ready() || boot.ready());
        }
    }());
    producer.join();
    EXPECT_EQ(got, "boot:from boot");
}

// A stream that already holds an event rings when attached, and rings again after every event.
TEST(EventStream, RingsItsDoorbellForWaitingAndNewEvents) {
    auto stream = std::make_shared<EventStream>();
    StreamConsumer consumer("ctrl-consumer", stream);
    stream->push(delivery("a"));
    auto bell = std::make_shared<utils::Doorbell>();
    ASSERT_TRUE(consumer.ring_on_event(bell));
    run_async([&]() -> asio::awaitable<void> {
        co_await bell->wait();  // rung when attached
        EXPECT_EQ(body_of(consumer.try_next()), "a");
        std::thread pusher([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            stream->push(delivery("b"));
        });
        co_await bell->wait();
        pusher.join();
        EXPECT_EQ(body_of(consumer.try_next()), "b");
    }());
}

}  // namespace
}  // namespace zelkor::amqp
