/*
 * Checks AsyncMutex as a first-come lock for coroutines. Each waiter is started on an io_context,
 * and settle runs the context until nothing more is ready. Releasing a guard hands the lock to the
 * next waiter in arrival order. Cancelling a waiter removes it from the queue, unless the lock was
 * already handed to it. Guards can be moved, they release on assignment and from another thread,
 * and AsyncMutexOf gives access to its value through the guard.
 */
#include "utils/async/mutex.hpp"

#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "support.hpp"
#include "utils/async/runtime.hpp"

namespace zelkor::utils {
namespace {

using fixtures::settle;
using fixtures::start;

// A waiter counts as holding the lock only if it has finished, produced a guard, and that guard
// still owns the lock. A moved-from or reset guard fails this check.
bool holds(const std::shared_ptr<fixtures::Started<AsyncMutexGuard>>& s) {
    return s->done && s->value && s->value->owns_lock();
}

TEST(AsyncMutex, HandsOverInArrivalOrder) {
    asio::io_context ctx;
    AsyncMutex m;
    auto a = start(ctx, m.lock());
    settle(ctx);
    ASSERT_TRUE(holds(a));

    std::vector<std::shared_ptr<fixtures::Started<AsyncMutexGuard>>> queued;
    for (int i = 0; i < 3; ++i) queued.push_back(start(ctx, m.lock()));
    settle(ctx);
    for (auto& q : queued) EXPECT_FALSE(q->done);
    EXPECT_FALSE(m.try_lock().has_value());

    // Each reset passes the lock to exactly one next waiter. The inner loop checks that no later
    // waiter woke before its turn.
    a->value.reset();
    for (std::size_t i = 0; i < queued.size(); ++i) {
        settle(ctx);
        ASSERT_TRUE(holds(queued[i])) << "waiter " << i;
        for (std::size_t j = i + 1; j < queued.size(); ++j) EXPECT_FALSE(queued[j]->done) << "waiter " << j;
        queued[i]->value.reset();
    }
    EXPECT_TRUE(m.try_lock().has_value());
}

TEST(AsyncMutex, CancelledWaiterLeavesQueueAndLockPassesOn) {
    asio::io_context ctx;
    AsyncMutex m;
    auto owner = start(ctx, m.lock());
    auto cancelled = start(ctx, m.lock());
    auto next = start(ctx, m.lock());
    settle(ctx);
    ASSERT_TRUE(holds(owner));

    cancelled->abort();
    settle(ctx);
    EXPECT_TRUE(cancelled->aborted());
    EXPECT_FALSE(cancelled->value.has_value());
    EXPECT_FALSE(next->done);

    owner->value.reset();
    settle(ctx);
    ASSERT_TRUE(holds(next));
    next->value.reset();
    EXPECT_TRUE(m.try_lock().has_value()) << "the cancelled waiter must not keep the lock";
}

TEST(AsyncMutex, CancelArrivingAfterHandOverKeepsTheLockConsistent) {
    asio::io_context ctx;
    AsyncMutex m;
    auto owner = start(ctx, m.lock());
    auto second = start(ctx, m.lock());
    auto third = start(ctx, m.lock());
    settle(ctx);

    // The lock is handed to `second` while its resumption is still queued; the cancel then finds
    // it no longer waiting, so `second` ends holding the guard and passes it on normally.
    owner->value.reset();
    second->abort();
    settle(ctx);
    ASSERT_TRUE(holds(second));
    EXPECT_FALSE(third->done);
    second->value.reset();
    settle(ctx);
    ASSERT_TRUE(holds(third));
    third->value.reset();
    EXPECT_TRUE(m.try_lock().has_value());
}

TEST(AsyncMutex, GuardMovesAndEarlyUnlock) {
    AsyncMutex m1;
    AsyncMutex m2;
    auto g1 = m1.try_lock();
    auto g2 = m2.try_lock();
    ASSERT_TRUE(g1 && g2);

    // Moving a guard transfers ownership: the source stops owning the lock, but m1 stays locked.
    AsyncMutexGuard moved(std::move(*g1));
    EXPECT_TRUE(moved.owns_lock());
    EXPECT_FALSE(g1->owns_lock());
    EXPECT_FALSE(m1.try_lock().has_value());

    // Assigning over a held guard releases what it held.
    moved = std::move(*g2);
    EXPECT_TRUE(m1.try_lock().has_value());
    EXPECT_FALSE(m2.try_lock().has_value());

    moved.unlock();
    EXPECT_FALSE(moved.owns_lock());
    EXPECT_TRUE(m2.try_lock().has_value());
}

TEST(AsyncMutex, GuardReleasedOnAnotherThreadWakesWaiter) {
    asio::io_context ctx;
    AsyncMutex m;
    auto owner = start(ctx, m.lock());
    auto waiter = start(ctx, m.lock());
    settle(ctx);
    ASSERT_TRUE(holds(owner));
    ASSERT_FALSE(waiter->done);

    // The guard is moved into a thread and unlocked there. The waiter's wake-up then has to reach
    // ctx from that thread, hence run_until.
    std::thread([g = std::move(*owner->value)]() mutable { g.unlock(); }).join();
    ASSERT_TRUE(fixtures::run_until(ctx, [&] { return waiter->done; }));
    EXPECT_TRUE(holds(waiter));
}

TEST(AsyncMutexOf, GivesAccessToTheValueUnderTheLock) {
    asio::io_context ctx;
    // The vector starts as two sevens. The first holder appends 9 through the guard, and the
    // second holder sees {7, 7, 9} after the hand-over.
    AsyncMutexOf<std::vector<int>> data(2, 7);
    auto first = start(ctx, data.lock());
    auto second = start(ctx, data.lock());
    settle(ctx);
    ASSERT_TRUE(first->value && first->value->owns_lock());
    EXPECT_FALSE(second->done);
    (*first->value)->push_back(9);

    first->value.reset();
    settle(ctx);
    ASSERT_TRUE(second->value);
    EXPECT_EQ(**second->value, (std::vector<int>{7, 7, 9}));
}

// Many tasks on several worker threads, each yielding while it holds the lock: a plain counter
// stays exact only if the holders never overlap.
asio::awaitable<void> bump(AsyncMutex& m, int& counter, int rounds) {
    for (int i = 0; i < rounds; ++i) {
        auto guard = co_await m.lock();
        const int seen = counter;
        // The post suspends the task while it holds the lock, so other tasks can run. If two
        // holders overlapped, both would read the same seen value and one increment would be lost.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        counter = seen + 1;
    }
}

TEST(AsyncMutex, ExcludesAcrossWorkerThreads) {
    Runtime rt(4, 1);
    AsyncMutex m;
    int counter = 0;
    constexpr int kTasks = 8;
    constexpr int kRounds = 200;
    std::vector<std::future<void>> done;
    for (int t = 0; t < kTasks; ++t)
        done.push_back(asio::co_spawn(asio::make_strand(rt.executor()), bump(m, counter, kRounds), asio::use_future));
    for (auto& f : done) ASSERT_EQ(f.wait_for(fixtures::kSafety), std::future_status::ready);
    // 8 tasks of 200 rounds each must add up to exactly 1600.
    EXPECT_EQ(counter, kTasks * kRounds);
    EXPECT_TRUE(m.try_lock().has_value());
}

}  // namespace
}  // namespace zelkor::utils
