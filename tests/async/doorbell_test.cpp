/*
 * Checks that a Doorbell keeps at most one pending ring. Rings made while nobody waits collapse
 * into one, which the next wait consumes. A ring from another thread wakes a suspended wait, and a
 * cancelled wait does not swallow a later ring. The shutdown channel's receiver rings an attached
 * bell when the value changes.
 */
#include "utils/async/doorbell.hpp"

#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "support.hpp"
#include "utils/async/shutdown.hpp"

namespace zelkor::utils {
namespace {

using fixtures::run_until;
using fixtures::settle;
using fixtures::start;

TEST(Doorbell, ARingBeforeTheWaitIsKeptOnceAndARingWakesAWaiter) {
    asio::io_context ctx;
    Doorbell bell;
    bell.ring();
    bell.ring();
    auto first = start(ctx, bell.wait());
    settle(ctx);
    EXPECT_TRUE(first->done);  // the kept ring

    auto second = start(ctx, bell.wait());
    settle(ctx);
    EXPECT_FALSE(second->done);  // two rings were one
    // The ring comes from a separate thread, so run_until keeps driving ctx until the wake-up
    // arrives, where a single settle might not be enough.
    std::thread([&] { bell.ring(); }).join();
    EXPECT_TRUE(run_until(ctx, [&] { return second->done; }));
    EXPECT_FALSE(second->error);
}

TEST(Doorbell, ACancelledWaitEndsAtOnceAndTheNextRingIsKept) {
    asio::io_context ctx;
    Doorbell bell;
    auto waiting = start(ctx, bell.wait());
    settle(ctx);
    waiting->abort();
    settle(ctx);
    EXPECT_TRUE(waiting->aborted());
    bell.ring();
    auto next = start(ctx, bell.wait());
    settle(ctx);
    EXPECT_TRUE(next->done);
}

// The shutdown channel rings after the change is visible to the receiver.
TEST(Doorbell, TheShutdownChannelRingsIt) {
    asio::io_context ctx;
    auto bell = std::make_shared<Doorbell>();
    auto [tx, rx] = make_shutdown_channel();
    rx.ring_on_change(bell);
    auto waiting = start(ctx, bell->wait());
    settle(ctx);
    EXPECT_FALSE(waiting->done);
    tx.send(true);
    settle(ctx);
    EXPECT_TRUE(waiting->done);
    EXPECT_TRUE(rx.has_changed());
}

}  // namespace
}  // namespace zelkor::utils
