/*
 * Tests with_timeout, which races an awaitable against a time limit. For an operation that returns
 * a value, the result is an optional that is empty on timeout; for a void operation, it is a bool
 * that is false on timeout. An error from the operation is rethrown, and the operation is
 * cancelled when the limit wins. Cancelling the caller aborts the whole wait rather than reporting
 * a timeout. The last test shows that a timed-out AsyncMutex lock wait leaves the mutex's queue.
 */
#include "utils/async/timeout.hpp"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include <boost/asio/use_awaitable.hpp>

#include "support.hpp"
#include "utils/async/mutex.hpp"

namespace zelkor::utils {
namespace {

using namespace std::chrono_literals;
using fixtures::run_until;
using fixtures::start;

asio::awaitable<std::string> ready_value(std::string v) { co_return v; }

asio::awaitable<void> ready_void() { co_return; }

asio::awaitable<int> throws_at_once() {
    throw std::runtime_error("connect failed");
    // The co_return makes this a coroutine, so the throw happens inside the task once with_timeout
    // starts it.
    co_return 0;
}

// Sleeps for an hour, recording whether it was cancelled.
asio::awaitable<int> hour_sleep(bool* cancelled) {
    asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
    try {
        co_await timer.async_wait(asio::use_awaitable);
    } catch (const boost::system::system_error& e) {
        *cancelled = e.code() == asio::error::operation_aborted;
        // Rethrowing after recording lets with_timeout and the caller still see the cancellation.
        throw;
    }
    co_return 1;
}

// A void form sharing the same flag logic, for the bool-returning form of with_timeout.
asio::awaitable<void> hour_sleep_void(bool* cancelled) { co_await hour_sleep(cancelled); }

TEST(WithTimeout, GivesTheValueWhenTheOperationEndsFirst) {
    asio::io_context ctx;
    auto value = start(ctx, with_timeout(ready_value("up"), 1h));
    auto done = start(ctx, with_timeout(ready_void(), 1h));
    ASSERT_TRUE(run_until(ctx, [&] { return value->done && done->done; }));
    // The outer optional comes from Started and the inner one from with_timeout, and both must
    // hold for the operation to have won.
    ASSERT_TRUE(value->value.has_value() && value->value->has_value());
    EXPECT_EQ(**value->value, "up");
    EXPECT_EQ(done->value, true);
}

TEST(WithTimeout, LimitFirstCancelsTheOperation) {
    asio::io_context ctx;
    bool cancelled = false;
    bool cancelled_void = false;
    auto value = start(ctx, with_timeout(hour_sleep(&cancelled), 10ms));
    auto done = start(ctx, with_timeout(hour_sleep_void(&cancelled_void), 10ms));
    ASSERT_TRUE(run_until(ctx, [&] { return value->done && done->done; }));
    ASSERT_TRUE(value->value.has_value());
    // An empty inner optional is the timeout result for an operation that returns a value.
    EXPECT_FALSE(value->value->has_value());
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(done->value, false);
    EXPECT_TRUE(cancelled_void);
}

TEST(WithTimeout, OperationErrorIsRethrownWithoutWaitingForTheLimit) {
    asio::io_context ctx;
    auto failing = start(ctx, with_timeout(throws_at_once(), 1h));
    ASSERT_TRUE(run_until(ctx, [&] { return failing->done; }));
    ASSERT_TRUE(failing->error);
    EXPECT_THROW(std::rethrow_exception(failing->error), std::runtime_error);
}

TEST(WithTimeout, CancelledCallerIsAbortedNotTimedOut) {
    asio::io_context ctx;
    bool cancelled = false;
    auto waiting = start(ctx, with_timeout(hour_sleep(&cancelled), 1h));
    fixtures::settle(ctx);
    waiting->abort();
    // run_until lets the cancellation travel from the outer coroutine down to the hour timer,
    // which then reports operation_aborted.
    ASSERT_TRUE(run_until(ctx, [&] { return waiting->done; }));
    EXPECT_TRUE(waiting->aborted());
    EXPECT_TRUE(cancelled);
}

TEST(WithTimeout, TimedOutLockWaitLeavesTheQueue) {
    asio::io_context ctx;
    AsyncMutex m;
    auto held = m.try_lock();
    ASSERT_TRUE(held);
    auto waiting = start(ctx, with_timeout(m.lock(), 10ms));
    ASSERT_TRUE(run_until(ctx, [&] { return waiting->done; }));
    ASSERT_TRUE(waiting->value.has_value());
    EXPECT_FALSE(waiting->value->has_value());

    held.reset();
    // try_lock succeeds right after held is released, which shows the timed-out waiter did not
    // stay queued ahead of it.
    EXPECT_TRUE(m.try_lock().has_value());
}

}  // namespace
}  // namespace zelkor::utils
