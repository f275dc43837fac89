// Every way work finished elsewhere wakes the runtime, thousands of times over, as the daemon runs:
// one runtime thread that otherwise waits on a socket (as on the broker's) and nothing else that
// would wake it, the blocking pool's threads coming and going. Each round waits for its event
// from outside the runtime with a generous limit: a wake-up lost on the way leaves the runtime
// asleep, and the round's limit passes.

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "support.hpp"
#include "utils/async/doorbell.hpp"
#include "utils/async/run_blocking.hpp"
#include "utils/async/rwlock.hpp"
#include "utils/async/task_set.hpp"

namespace zelkor::utils {
namespace {

using namespace std::chrono_literals;

constexpr int kRounds = 2000;
// Rounds run side by side, so that the pool's threads and the runtime's meet in every order.
constexpr int kSideBySide = 8;

// The daemon's runtime: one thread, which waits on a socket whose peer never writes (the broker
// between two requests), and the blocking pool with its idle threads ending after a moment.
class WakeUps : public ::testing::Test {
protected:
    WakeUps() : rt(1, Runtime::kBlockingThreads), socket_watch(rt.executor()) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
        peer = fds[1];
        socket_watch.assign(fds[0]);
        socket_watch.async_wait(asio::posix::descriptor_base::wait_read, [](const boost::system::error_code&) {});
    }
    ~WakeUps() override {
        // Closed on the runtime's thread, the one that waits on it.
        std::promise<void> closed;
        asio::post(rt.executor(), [&] {
            socket_watch.close();
            closed.set_value();
        });
        closed.get_future().wait();
        ::close(peer);
    }

    // Runs `round(i)` for every round, kSideBySide at a time, each on a strand of its own; the first
    // round whose end does not come within the limit fails the test.
    template <class Round>
    void run_rounds(const char* path, Round round) {
        for (int i = 0; i < kRounds; i += kSideBySide) {
            std::vector<std::future<void>> ends;
            for (int j = i; j < i + kSideBySide; ++j) {
                ends.push_back(asio::co_spawn(asio::make_strand(rt.executor()), round(j), asio::use_future));
            }
            for (std::size_t k = 0; k < ends.size(); ++k) {
                ASSERT_EQ(ends[k].wait_for(fixtures::kSafety), std::future_status::ready)
                    << path << ": round " << i + static_cast<int>(k) << " never woke the runtime";
                ends[k].get();
            }
        }
    }

    Runtime rt;
    asio::posix::stream_descriptor socket_watch;
    int peer = -1;
};

// A job's end: the caller resumes. Jobs of no time and of a little, so that the caller is parked
// before the end in some rounds and after it in others.
TEST_F(WakeUps, EveryBlockingJobsEndResumesItsCaller) {
    run_rounds("run_blocking", [](int i) -> asio::awaitable<void> {
        auto job = [i] {
            if (i % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(i % 50));
            return i;
        };
        const int got = co_await run_blocking(std::move(job));
        if (got != i) throw std::logic_error("another job's value");
    });
}

// A timer's expiry, due at once or within a moment.
TEST_F(WakeUps, EveryTimerWakesItsWaiter) {
    run_rounds("timer", [](int i) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::microseconds(i % 200));
        co_await timer.async_wait(asio::use_awaitable);
    });
}

// A ring from a thread of the pool, just before the wait begins or just after.
TEST_F(WakeUps, EveryRingFromAnotherThreadWakesTheWaiter) {
    run_rounds("doorbell", [](int i) -> asio::awaitable<void> {
        auto bell = std::make_shared<Doorbell>();
        auto ring = [bell, i] {
            if (i % 2 == 0) std::this_thread::sleep_for(std::chrono::microseconds(i % 40));
            bell->ring();
        };
        auto& pool = detail::blocking_pool_of(co_await asio::this_coro::executor);
        pool.post(std::move(ring));
        co_await bell->wait();
    });
}

// The deploys' shape: a loop waits on a bell that the end of each deploy rings and starts the next
// deploy on its own thread's stack; each deploy takes the write lock, hands its guard to a job on
// the pool, which lets it go there, and ends. The next deploy's lock is granted from the pool's
// thread or found free.
TEST_F(WakeUps, EveryDeployAfterADeployGetsTheLockAndItsJob) {
    auto lock = std::make_shared<AsyncRwLockOf<int>>(0);
    run_rounds("deploy after deploy", [lock](int i) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto bell = std::make_shared<Doorbell>();
        TaskSet deploys(ex);
        deploys.ring_on_end(bell);
        for (int n = 0; n < 3; ++n) {
            auto deploy = [](std::shared_ptr<AsyncRwLockOf<int>> lock, int i) -> asio::awaitable<void> {
                auto held = std::make_shared<AsyncRwLockOf<int>::WriteGuard>(co_await lock->write());
                auto job = [held, i] {
                    if (i % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(i % 30));
                    ++**held;
                };
                co_await run_blocking(std::move(job), held);
            };
            deploys.spawn(deploy(lock, i), TaskSet::Start::Here);
            while (deploys.running() != 0) co_await bell->wait();
            deploys.collect_finished();
        }
    });
    EXPECT_EQ(**lock->try_read(), 3 * kRounds);
}

}  // namespace
}  // namespace zelkor::utils
