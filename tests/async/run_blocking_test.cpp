/*
 * Checks run_blocking, which runs a function on the Runtime's blocking pool. The caller is then
 * resumed on its own executor with the result or with the function's exception. The deploy-like
 * cases pair it with an AsyncRwLock write guard inside a TaskSet. Aborting the handler ends its
 * wait with operation_aborted, while the lock stays held until the work itself ends. The guard is
 * kept alive either as run_blocking's keep-alive or by the work's own closure.
 */
#include "utils/async/run_blocking.hpp"

#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "support.hpp"
#include "utils/async/rwlock.hpp"
#include "utils/async/task_set.hpp"
#include "utils/async/timeout.hpp"

namespace zelkor::utils {
namespace {

using namespace std::chrono_literals;

asio::awaitable<std::string> on_strand_and_back(asio::strand<asio::io_context::executor_type> strand,
                                                std::thread::id* work_thread) {
    auto value = co_await run_blocking([work_thread] {
        *work_thread = std::this_thread::get_id();
        return std::string("done");
    });
    // If the coroutine resumes off the strand, it throws here, so result.get() rethrows and the
    // check fails.
    if (!strand.running_in_this_thread()) throw std::logic_error("resumed off the caller's strand");
    co_return value;
}

TEST(RunBlocking, RunsOnThePoolAndResumesOnTheCallersExecutor) {
    Runtime rt(2, 2);
    auto strand = asio::make_strand(rt.executor());
    std::thread::id work_thread;
    auto result = asio::co_spawn(strand, on_strand_and_back(strand, &work_thread), asio::use_future);
    ASSERT_EQ(result.wait_for(fixtures::kSafety), std::future_status::ready);
    EXPECT_EQ(result.get(), "done");
    EXPECT_NE(work_thread, std::thread::id());
    EXPECT_NE(work_thread, std::this_thread::get_id());
}

asio::awaitable<void> throwing_work() {
    co_await run_blocking([] { throw std::runtime_error("exploded"); });
}

TEST(RunBlocking, PropagatesTheWorksException) {
    Runtime rt(2, 2);
    try {
        rt.block_on(throwing_work());
        FAIL() << "expected the work's exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "exploded");
    }
}

TEST(RunBlocking, NeedsARuntime) {
    asio::io_context ctx;
    // On a bare io_context with no Runtime, run_blocking ends with a logic_error instead of
    // running the function.
    auto s = fixtures::start(ctx, run_blocking([] { return 1; }));
    fixtures::settle(ctx);
    ASSERT_TRUE(s->done);
    EXPECT_THROW(std::rethrow_exception(s->error), std::logic_error);
}

// A deploy-like handler: takes the write lock, hands the lock to the blocking work as well, and
// reports how its wait ended.
struct Job {
    // Each promise is set by one side: started and finished by the work, release by the test body,
    // and handler_end by the handler once its wait ends.
    std::promise<void> started;
    std::promise<void> release;
    std::promise<void> finished;
    std::promise<std::string> handler_end;
};

enum class Handover { SharedKeepAlive, OwnedByWork };

asio::awaitable<void> deploy_like(AsyncRwLock& lock, Job& job, Handover how) {
    try {
        // The guard lives in a shared_ptr so that the work's closure or run_blocking's keep-alive
        // can hold the lock after the aborted handler's frame is gone.
        auto guard = std::make_shared<AsyncRwLockWriteGuard>(co_await lock.write());
        auto work = [&job] {
            job.started.set_value();
            // The work blocks here until release is set, which keeps the lock taken after the
            // handler has been aborted.
            job.release.get_future().wait();
            job.finished.set_value();
            return std::string("applied");
        };
        std::string result;
        if (how == Handover::SharedKeepAlive) {
            result = co_await run_blocking(work, guard);
        } else {
            // Moving the guard into the closure makes the work its only owner, so the lock is
            // freed only when that closure is destroyed.
            auto owning = [work, g = std::move(guard)] { return work(); };
            result = co_await run_blocking(std::move(owning));
        }
        job.handler_end.set_value("replied: " + result);
    } catch (const boost::system::system_error& e) {
        // An abort comes out of the awaited run_blocking as operation_aborted. Any other system
        // error is reported by its text.
        job.handler_end.set_value(e.code() == asio::error::operation_aborted ? "aborted" : e.what());
    }
}

TEST(RunBlocking, AbortedCallerStopsWaitingWhileTheWorkKeepsTheLock) {
    for (Handover how : {Handover::SharedKeepAlive, Handover::OwnedByWork}) {
        SCOPED_TRACE(how == Handover::SharedKeepAlive ? "shared keep-alive" : "owned by the work");
        Runtime rt(2, 2);
        AsyncRwLock lock;
        Job job;
        auto handler_end = job.handler_end.get_future();
        auto finished = job.finished.get_future();
        {
            TaskSet tasks(rt.executor());
            tasks.spawn(deploy_like(lock, job, how));
            ASSERT_EQ(job.started.get_future().wait_for(fixtures::kSafety), std::future_status::ready);

            tasks.abort_all();
            ASSERT_EQ(handler_end.wait_for(fixtures::kSafety), std::future_status::ready);
            EXPECT_EQ(handler_end.get(), "aborted") << "the result must be dropped, not replied";
            EXPECT_EQ(finished.wait_for(0s), std::future_status::timeout);
            // try_read fails because the write guard is still held through the work or its
            // keep-alive.
            EXPECT_FALSE(lock.try_read().has_value()) << "the lock must stay held while the work runs";
        }

        job.release.set_value();
        ASSERT_EQ(finished.wait_for(fixtures::kSafety), std::future_status::ready);
        // The lock comes free once the work has ended.
        auto relocked = rt.block_on(with_timeout(lock.write(), fixtures::kSafety));
        EXPECT_TRUE(relocked.has_value());
    }
}

// What a stop waits for before it says the daemon has stopped: the work its aborted handlers left
// on the pool, bounded or not.
TEST(RunBlocking, JobsEndedWaitsForTheWorkOfAbortedCallers) {
    Runtime rt(2, 2);
    EXPECT_TRUE(rt.block_on(blocking_jobs_ended(fixtures::kSafety))) << "nothing runs: at once";

    AsyncRwLock lock;
    Job job;
    auto handler_end = job.handler_end.get_future();
    auto finished = job.finished.get_future();
    TaskSet tasks(rt.executor());
    tasks.spawn(deploy_like(lock, job, Handover::SharedKeepAlive));
    ASSERT_EQ(job.started.get_future().wait_for(fixtures::kSafety), std::future_status::ready);
    tasks.abort_all();
    ASSERT_EQ(handler_end.wait_for(fixtures::kSafety), std::future_status::ready);

    // While the work is still blocked, a 1 ms bound runs out and the result is false.
    EXPECT_FALSE(rt.block_on(blocking_jobs_ended(1ms))) << "the work still runs";
    // With no bound the call is spawned rather than blocked on, so the work can be released while
    // it waits.
    auto ended = asio::co_spawn(asio::make_strand(rt.executor()), blocking_jobs_ended(), asio::use_future);
    EXPECT_EQ(ended.wait_for(0s), std::future_status::timeout);
    job.release.set_value();
    ASSERT_EQ(ended.wait_for(fixtures::kSafety), std::future_status::ready);
    EXPECT_EQ(finished.wait_for(0s), std::future_status::ready);
    EXPECT_TRUE(rt.block_on(blocking_jobs_ended(fixtures::kSafety)));
}

asio::awaitable<bool> keep_alive_gone_on_resume() {
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    const int value = co_await run_blocking([] { return 5; }, std::move(token));
    // The token was moved in, so run_blocking held the only owner. An expired watch at resume
    // shows that run_blocking dropped the token before resuming the caller.
    co_return value == 5 && watch.expired();
}

TEST(RunBlocking, KeepAliveIsReleasedBeforeTheCallerResumes) {
    Runtime rt(2, 2);
    EXPECT_TRUE(rt.block_on(keep_alive_gone_on_resume()));
}

}  // namespace
}  // namespace zelkor::utils
