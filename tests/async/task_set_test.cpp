/*
 * Tests TaskSet, which spawns coroutines on an executor and keeps count of them. size counts tasks
 * until collect_finished removes those that have ended. abort_all cancels running tasks, and
 * destroying the set aborts them. drain waits until every task has ended, collecting as it goes.
 * An exception thrown by a task is logged rather than propagated, and a cancellation is not
 * logged. Small coroutines report how they ended through pointers. Single-thread tests drive an
 * io_context with settle, and multi-thread tests use Runtime with block_on bounded by
 * with_timeout.
 */
#include "utils/async/task_set.hpp"

#include <atomic>
#include <future>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "../support/log_capture.hpp"
#include "support.hpp"
#include "utils/async/runtime.hpp"
#include "utils/async/shutdown.hpp"
#include "utils/async/timeout.hpp"

namespace zelkor::utils {
namespace {

using namespace std::chrono_literals;
using fixtures::settle;

// Records how the task ended: "elapsed" if its long sleep ran out, "aborted" if it was cancelled.
asio::awaitable<void> long_sleep(std::string* outcome) {
    // The try covers the timer wait, so a cancellation arrives here as operation_aborted and is
    // recorded instead of escaping the task.
    try {
        asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
        co_await timer.async_wait(asio::use_awaitable);
        *outcome = "elapsed";
    } catch (const boost::system::system_error& e) {
        *outcome = e.code() == asio::error::operation_aborted ? "aborted" : e.what();
    }
}

asio::awaitable<void> quick(int* runs) {
    ++*runs;
    co_return;
}

asio::awaitable<void> failing() {
    // The co_return makes this a coroutine, so the exception is raised inside the task when it
    // runs, not when failing() is called.
    throw std::runtime_error("handler failed");
    co_return;
}

// Each task gets its own copy of the receiver, and changed() returns when the sender sends or is
// destroyed.
asio::awaitable<void> until_gate(ShutdownReceiver gate, int* ended) {
    co_await gate.changed();
    ++*ended;
}

TEST(TaskSet, SizeCountsFinishedTasksUntilCollected) {
    asio::io_context ctx;
    TaskSet set(ctx.get_executor());
    int runs = 0;
    std::string sleeper;
    set.spawn(quick(&runs));
    set.spawn(failing());
    set.spawn(long_sleep(&sleeper));
    settle(ctx);  // an escaping exception would be rethrown from here

    EXPECT_EQ(runs, 1);
    // Two tasks ended during settle, yet size still counts all three: quick finished, failing
    // threw and long_sleep waits on its timer.
    EXPECT_EQ(set.size(), 3u);
    EXPECT_EQ(set.collect_finished(), 2u);
    EXPECT_EQ(set.size(), 1u);
    EXPECT_EQ(set.collect_finished(), 0u);

    set.abort_all();
    settle(ctx);
    EXPECT_EQ(sleeper, "aborted");
    EXPECT_EQ(set.size(), 1u) << "an aborted task stays until collected";
    EXPECT_EQ(set.collect_finished(), 1u);
    EXPECT_TRUE(set.empty());
}

using fixtures::sleep_hour;

TEST(TaskSet, LogsWhatATaskThrowsButNotItsAbort) {
    zelkor::testing::LogCapture logs;
    asio::io_context ctx;
    TaskSet set(ctx.get_executor());
    set.spawn(failing());
    set.spawn(sleep_hour());
    settle(ctx);
    set.abort_all();
    settle(ctx);
    EXPECT_EQ(set.collect_finished(), 2u);

    const auto events = logs.events();
    // Only one event is expected: the failure is logged at error under the utils target, and the
    // aborted sleep produces nothing.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].target, log::kUtils);
    EXPECT_EQ(events[0].level, spdlog::level::err);
    EXPECT_EQ(events[0].text, "In-flight task ended with an exception: handler failed");
}

// A loop that spawns without collecting for a while, then collects once: the set holds the count
// of what ended, nothing of the tasks themselves.
TEST(TaskSet, FinishedTasksReleaseTheirStateBeforeCollection) {
    asio::io_context ctx;
    TaskSet set(ctx.get_executor());
    auto token = std::make_shared<int>(0);
    constexpr int kTasks = 10000;
    for (int i = 0; i < kTasks; ++i) set.spawn([](std::shared_ptr<int> held) -> asio::awaitable<void> {
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        (void)held;
    }(token));
    // Before anything runs, each of the 10000 task frames holds a copy of token, so the count is
    // 10001 including the test's own.
    EXPECT_EQ(token.use_count(), kTasks + 1);
    settle(ctx);
    EXPECT_EQ(token.use_count(), 1) << "ended tasks keep nothing alive";
    EXPECT_EQ(set.size(), static_cast<std::size_t>(kTasks));
    EXPECT_EQ(set.collect_finished(), static_cast<std::size_t>(kTasks));
    EXPECT_TRUE(set.empty());
}

TEST(TaskSet, DroppingTheSetAbortsRunningTasks) {
    asio::io_context ctx;
    std::string first;
    std::string second;
    {
        TaskSet set(ctx.get_executor());
        set.spawn(long_sleep(&first));
        set.spawn(long_sleep(&second));
        settle(ctx);
    }
    // The set's destructor ran at the closing brace, and this settle lets the cancelled timers
    // deliver operation_aborted into both tasks.
    settle(ctx);
    EXPECT_EQ(first, "aborted");
    EXPECT_EQ(second, "aborted");
}

TEST(TaskSet, DrainReturnsOnceEveryTaskHasEnded) {
    asio::io_context ctx;
    auto [open_gate, gate] = make_shutdown_channel();
    TaskSet set(ctx.get_executor());
    int ended = 0;
    for (int i = 0; i < 3; ++i) set.spawn(until_gate(gate, &ended));
    set.spawn(failing());

    auto drain = fixtures::start(ctx, set.drain());
    settle(ctx);
    EXPECT_FALSE(drain->done);
    // The three gated tasks remain, while the failed one was already collected by drain during the
    // first settle.
    EXPECT_EQ(set.size(), 3u) << "the failed task is collected while draining";

    open_gate.send(true);
    settle(ctx);
    ASSERT_TRUE(drain->done);
    // The exception from failing does not reach drain, which ends without an error.
    EXPECT_FALSE(drain->error);
    EXPECT_EQ(ended, 3);
    EXPECT_TRUE(set.empty());

    // Nothing to wait for: ends at once.
    auto again = fixtures::start(ctx, set.drain());
    settle(ctx);
    EXPECT_TRUE(again->done);
}

TEST(TaskSet, CancelledDrainLeavesTasksRunning) {
    asio::io_context ctx;
    std::string sleeper;
    TaskSet set(ctx.get_executor());
    set.spawn(long_sleep(&sleeper));
    auto drain = fixtures::start(ctx, set.drain());
    settle(ctx);

    drain->abort();
    settle(ctx);
    EXPECT_TRUE(drain->aborted());
    // Cancelling the drain itself leaves the sleeper untouched: its outcome stays empty and it
    // still counts in size.
    EXPECT_EQ(sleeper, "");
    EXPECT_EQ(set.size(), 1u);
}

// Busy until the test has aborted it, then meets its next suspension point.
asio::awaitable<void> busy_then_sleep(std::latch* running, std::latch* aborted, std::string* outcome) {
    // The latches order the test: the task is running before abort_all, and it blocks its worker
    // thread until abort_all has returned, so the cancellation can only take effect at the timer
    // wait inside long_sleep.
    running->count_down();
    aborted->wait();
    co_await long_sleep(outcome);
}

TEST(TaskSet, AbortReachesTasksOnWorkerThreadsAtTheirNextSuspension) {
    Runtime rt(3, 1);
    std::latch running(1);
    std::latch aborted(1);
    std::string outcome;
    TaskSet set(rt.executor());
    set.spawn(busy_then_sleep(&running, &aborted, &outcome));
    running.wait();
    set.abort_all();
    aborted.count_down();

    auto drained = rt.block_on(with_timeout(set.drain(), fixtures::kSafety));
    EXPECT_TRUE(drained);
    EXPECT_EQ(outcome, "aborted");
}

asio::awaitable<void> hop(std::atomic<int>* ended, int hops) {
    // Posting a different number of times per task, from 0 to 6 with i % 7, makes the tasks end at
    // different moments on whichever worker thread picks them up.
    for (int i = 0; i < hops; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    ended->fetch_add(1);
}

TEST(TaskSet, DrainCollectsTasksEndingOnSeveralThreads) {
    Runtime rt(4, 1);
    std::atomic<int> ended{0};
    TaskSet set(rt.executor());
    constexpr int kTasks = 64;
    for (int i = 0; i < kTasks; ++i) set.spawn(hop(&ended, i % 7));
    EXPECT_TRUE(rt.block_on(with_timeout(set.drain(), fixtures::kSafety)));
    EXPECT_EQ(ended.load(), kTasks);
    EXPECT_TRUE(set.empty());
}

// Each task leaves the spawner's thread, then waits (blocking its thread) until the other has
// started: only tasks that really run at the same time get past the latch.
asio::awaitable<void> meet(std::latch* both, std::atomic<int>* met) {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    both->count_down();
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!both->try_wait() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    if (both->try_wait()) met->fetch_add(1);
}

// Runs on block_on's strand, like the daemon's main loop.
asio::awaitable<void> spawn_two_meeting(std::latch* both, std::atomic<int>* met) {
    // The set takes block_on's strand as its executor, yet the test expects its two tasks to run
    // at the same time on the runtime threads.
    TaskSet set(co_await asio::this_coro::executor);
    set.spawn(meet(both, met));
    set.spawn(meet(both, met));
    co_await set.drain();
}

TEST(TaskSet, TasksOfASetMadeOnAStrandRunInParallel) {
    Runtime rt(4, 1);
    std::atomic<int> met{0};
    std::latch both(2);
    rt.block_on(with_timeout(spawn_two_meeting(&both, &met), fixtures::kSafety));
    EXPECT_EQ(met.load(), 2);
}

asio::awaitable<void> set_flag(bool* flag) {
    *flag = true;
    co_return;
}

// Spawns from a task of the same one-thread context and looks before suspending.
asio::awaitable<void> spawn_and_look(TaskSet* set, TaskSet::Start start, bool* flag, bool* seen_at_once) {
    set->spawn(set_flag(flag), start);
    *seen_at_once = *flag;
    co_return;
}

TEST(TaskSet, APostedTaskRunsAfterTheSpawnerAndAnInlineOneBefore) {
    // With Posted, the new task queues behind the running one, so the spawner still sees flag
    // false; with Here, it runs before spawn returns, so flag is already true.
    for (const auto& [start, ran_first] : {std::pair{TaskSet::Start::Posted, false}, std::pair{TaskSet::Start::Here, true}}) {
        asio::io_context ctx;
        TaskSet set(ctx.get_executor());
        bool flag = false;
        // seen_at_once starts at the opposite of the expected value, so the check fails if
        // spawn_and_look never runs.
        bool seen_at_once = !ran_first;
        asio::co_spawn(ctx, spawn_and_look(&set, start, &flag, &seen_at_once), asio::detached);
        ctx.run();
        EXPECT_EQ(seen_at_once, ran_first);
        EXPECT_TRUE(flag);
    }
}

}  // namespace
}  // namespace zelkor::utils
