/*
 * Tests the shutdown channel, a sender and receiver pair that carries one bool starting at false,
 * and wait_shutdown_or_sleep, which is built on it. Each receiver keeps the version it has seen.
 * changed() suspends until the version moves past that point, then reports the value and marks it
 * seen, while has_changed only looks. A copy of a receiver starts from the seen version of the
 * receiver it was copied from. A wait also ends, with the value false, when the last sender is
 * destroyed. Ready handlers are driven with settle, and run_until is used where a timer or another
 * thread is involved.
 */
#include "utils/async/shutdown.hpp"

#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "support.hpp"

namespace zelkor::utils {
namespace {

using namespace std::chrono_literals;
using fixtures::settle;
using fixtures::start;

TEST(ShutdownChannel, StartsFalseAndUnchanged) {
    auto [tx, rx] = make_shutdown_channel();
    EXPECT_FALSE(rx.borrow());
    EXPECT_FALSE(rx.value());
    EXPECT_FALSE(rx.has_changed());
}

TEST(ShutdownChannel, ChangedWakesOnSendAndMarksSeen) {
    asio::io_context ctx;
    auto [tx, rx] = make_shutdown_channel();
    // changed() stays pending because the value has not moved since the receiver was made.
    auto waiting = start(ctx, rx.changed());
    settle(ctx);
    EXPECT_FALSE(waiting->done);

    // send returns true because rx is still alive, and the waiter resumes with the new value true.
    EXPECT_TRUE(tx.send(true));
    settle(ctx);
    ASSERT_TRUE(waiting->done);
    EXPECT_EQ(waiting->value, true);
    EXPECT_TRUE(rx.borrow());
    EXPECT_FALSE(rx.has_changed()) << "the reported version is seen";
}

TEST(ShutdownChannel, ClonesKeepTheSeenVersionOfTheirOrigin) {
    auto [tx, kept] = make_shutdown_channel();
    ASSERT_TRUE(tx.send(true));

    // The kept receiver never marks anything seen, so a clone made at any later time still
    // reports the change.
    ShutdownReceiver late_clone = kept;
    EXPECT_TRUE(late_clone.has_changed());
    ShutdownReceiver clone_of_clone = late_clone;
    // mark_seen affects only late_clone: clone_of_clone copied the unseen version earlier and
    // still reports the change, while a copy taken after the mark does not.
    late_clone.mark_seen();
    EXPECT_FALSE(late_clone.has_changed());
    EXPECT_TRUE(clone_of_clone.has_changed());
    ShutdownReceiver clone_after_mark = late_clone;
    EXPECT_FALSE(clone_after_mark.has_changed());
    EXPECT_TRUE(kept.has_changed());

    asio::io_context ctx;
    ShutdownReceiver fresh = kept;
    // fresh inherits an unseen change, so changed() completes in the first settle without any
    // further send.
    auto immediate = start(ctx, fresh.changed());
    settle(ctx);
    EXPECT_EQ(immediate->value, true);
}

TEST(ShutdownChannel, LastSenderGoneEndsTheWait) {
    asio::io_context ctx;
    auto [tx, rx] = make_shutdown_channel();
    // There are two senders, a copy and the moved original, and the wait must outlast the first
    // one going away.
    std::optional<ShutdownSender> copy(tx);
    std::optional<ShutdownSender> original(std::move(tx));
    auto waiting = start(ctx, rx.changed());
    settle(ctx);

    copy.reset();
    settle(ctx);
    EXPECT_FALSE(waiting->done) << "one sender is still there";

    original.reset();
    settle(ctx);
    ASSERT_TRUE(waiting->done);
    // The last sender going away ends the wait with the unchanged value false; has_changed turns
    // true while borrow stays false.
    EXPECT_EQ(waiting->value, false);
    EXPECT_TRUE(rx.has_changed());
    EXPECT_FALSE(rx.borrow());
}

TEST(ShutdownChannel, SendFailsOnceEveryReceiverIsGone) {
    auto [tx, rx] = make_shutdown_channel();
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send(true));
}

TEST(ShutdownChannel, CancelledWaitLeavesNoWaiterBehind) {
    asio::io_context ctx;
    auto [tx, rx] = make_shutdown_channel();
    auto waiting = start(ctx, rx.changed());
    settle(ctx);
    // Aborting the pending changed() must not mark anything seen, so the later send still shows as
    // a change.
    waiting->abort();
    settle(ctx);
    EXPECT_TRUE(waiting->aborted());
    EXPECT_TRUE(tx.send(true));
    settle(ctx);
    EXPECT_TRUE(rx.has_changed()) << "the aborted wait reported nothing";
}

TEST(ShutdownChannel, SendFromAnotherThreadWakesTheWaiter) {
    asio::io_context ctx;
    auto [tx, rx] = make_shutdown_channel();
    auto waiting = start(ctx, rx.changed());
    settle(ctx);
    // The waiter resumes on ctx, which only the test thread runs, so run_until has to pump it
    // after the other thread has sent.
    std::thread([&tx = tx] { tx.send(true); }).join();
    ASSERT_TRUE(fixtures::run_until(ctx, [&] { return waiting->done; }));
    EXPECT_EQ(waiting->value, true);
}

TEST(WaitShutdownOrSleep, ElapsesWithoutAChange) {
    asio::io_context ctx;
    auto [tx, rx] = make_shutdown_channel();
    // Nothing is sent, so the 20 ms timer decides and the outcome is Elapsed.
    auto wait = start(ctx, wait_shutdown_or_sleep(rx, 20ms));
    ASSERT_TRUE(fixtures::run_until(ctx, [&] { return wait->done; }));
    EXPECT_EQ(wait->value, WaitOutcome::Elapsed);
}

TEST(WaitShutdownOrSleep, EndsOnShutdownDuringTheWait) {
    asio::io_context ctx;
    auto [tx, rx] = make_shutdown_channel();
    // With an hour-long period, only the send can end the wait within the test.
    auto wait = start(ctx, wait_shutdown_or_sleep(rx, 1h));
    settle(ctx);
    EXPECT_FALSE(wait->done);
    tx.send(true);
    ASSERT_TRUE(fixtures::run_until(ctx, [&] { return wait->done; }));
    EXPECT_EQ(wait->value, WaitOutcome::Shutdown);
    EXPECT_FALSE(rx.has_changed()) << "reporting the change marks it seen";
}

TEST(WaitShutdownOrSleep, ShutdownWinsWhenBothAreReady) {
    // A change made before the call and a period that is over at once.
    asio::io_context ctx;
    // rx is copied from kept after the send, so it starts with an unseen change; both that change
    // and the 0 ms period are ready at the call, and Shutdown is expected.
    auto [tx, kept] = make_shutdown_channel();
    tx.send(true);
    ShutdownReceiver rx = kept;
    auto wait = start(ctx, wait_shutdown_or_sleep(rx, 0ms));
    ASSERT_TRUE(fixtures::run_until(ctx, [&] { return wait->done; }));
    EXPECT_EQ(wait->value, WaitOutcome::Shutdown);

    // The first wait marked the change seen on rx, so the second 0 ms wait has only the timer
    // left.
    auto next = start(ctx, wait_shutdown_or_sleep(rx, 0ms));
    ASSERT_TRUE(fixtures::run_until(ctx, [&] { return next->done; }));
    EXPECT_EQ(next->value, WaitOutcome::Elapsed) << "the change was marked seen";
}

TEST(WaitShutdownOrSleep, VanishedSenderCountsAsShutdown) {
    asio::io_context ctx;
    auto [tx, rx] = make_shutdown_channel();
    auto wait = start(ctx, wait_shutdown_or_sleep(rx, 1h));
    settle(ctx);
    { auto gone = std::move(tx); }
    ASSERT_TRUE(fixtures::run_until(ctx, [&] { return wait->done; }));
    EXPECT_EQ(wait->value, WaitOutcome::Shutdown);
}

}  // namespace
}  // namespace zelkor::utils
