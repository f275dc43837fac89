/*
 * Checks the Runtime that runs coroutines and the BlockingPool behind run_blocking. block_on
 * drives a coroutine to its value or rethrows its exception. Destroying a Runtime abandons
 * suspended tasks but waits for blocking work already running. BlockingPool starts threads on
 * demand up to its maximum, ends them after an idle limit, and runs queued jobs before its
 * destructor returns.
 */
#include "utils/async/runtime.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support.hpp"
#include "utils/async/run_blocking.hpp"

namespace zelkor::utils {
namespace {

using namespace std::chrono_literals;

asio::awaitable<std::string> greet(std::string name) { co_return "hello " + name; }

asio::awaitable<void> nothing() { co_return; }

// The exception is thrown before the first suspension. co_return only makes this a coroutine, so
// the exception reaches block_on through the awaitable.
asio::awaitable<int> refuse() {
    throw std::invalid_argument("no");
    co_return 0;
}

TEST(Runtime, BlockOnGivesTheValueOrRethrows) {
    EXPECT_EQ(Runtime::default_worker_threads(), 1u);
    Runtime rt;
    EXPECT_EQ(rt.block_on(greet("edge")), "hello edge");
    EXPECT_NO_THROW(rt.block_on(nothing()));
    EXPECT_THROW(rt.block_on(refuse()), std::invalid_argument);
}

using fixtures::sleep_hour;

asio::awaitable<void> wait_for_job(std::promise<void>* started, std::shared_future<void> release,
                                   std::atomic<bool>* finished) {
    auto job = [=] {
        started->set_value();
        release.wait();
        finished->store(true);
    };
    co_await run_blocking(std::move(job));
}

TEST(Runtime, ShutsDownWithSuspendedTasksAndFinishesBlockingWork) {
    std::atomic<bool> finished{false};
    std::promise<void> release;
    {
        Runtime rt(2, 2);
        std::promise<void> started;
        // A task sleeping for an hour stays suspended, and leaving the scope must not wait for it.
        asio::co_spawn(rt.executor(), sleep_hour(), asio::detached);
        asio::co_spawn(rt.executor(), wait_for_job(&started, release.get_future().share(), &finished),
                       asio::detached);
        // The wait result is saved and release is set before asserting. That way a failed
        // assertion still lets the job end before the Runtime destructor waits for it.
        const bool job_started = started.get_future().wait_for(fixtures::kSafety) == std::future_status::ready;
        release.set_value();
        ASSERT_TRUE(job_started);
    }
    EXPECT_TRUE(finished.load()) << "the destructor waits for work already on the pool";
}

// The pool holds no thread until work comes, one per job running at once up to its maximum, and
// none again once it has been idle for its limit.
TEST(BlockingPool, GrowsOnDemandAndShrinksWhenIdle) {
    // At most 3 threads, each ending after 50 ms with no work.
    BlockingPool pool(3, 50ms);
    EXPECT_EQ(pool.threads(), 0u);

    std::promise<void> release_promise;
    std::shared_future<void> release = release_promise.get_future().share();
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
    for (int i = 0; i < 5; ++i) {
        pool.post([&started, &finished, release] {
            started.fetch_add(1);
            release.wait();
            finished.fetch_add(1);
        });
    }
    const auto deadline = std::chrono::steady_clock::now() + fixtures::kSafety;
    while (started.load() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    // Five jobs on at most three threads: three start, and two stay queued until release.
    EXPECT_EQ(started.load(), 3) << "two jobs wait for a free thread";
    EXPECT_EQ(pool.threads(), 3u);

    release_promise.set_value();
    // Waits until all five jobs have finished and the idle threads have ended, both within the
    // same deadline.
    while ((finished.load() < 5 || pool.threads() != 0) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(finished.load(), 5);
    EXPECT_EQ(pool.threads(), 0u) << "idle threads end";

    // A thread is started again for the next job.
    std::promise<void> ran;
    pool.post([&ran] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(fixtures::kSafety), std::future_status::ready);
}

TEST(BlockingPool, DestructorRunsQueuedJobs) {
    std::atomic<int> ran{0};
    {
        // One thread runs ten 1 ms jobs. The destructor returns only after all ten have run, so
        // ran reads 10.
        BlockingPool pool(1);
        for (int i = 0; i < 10; ++i) pool.post([&ran] {
            std::this_thread::sleep_for(1ms);
            ran.fetch_add(1);
        });
    }
    EXPECT_EQ(ran.load(), 10);
}

}  // namespace
}  // namespace zelkor::utils
