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

asio::awaitable<int> refuse() {
    throw std::invalid_argument("no");
    co_return 0;
}

TEST(Runtime, BlockOnGivesTheValueOrRethrows) {
    EXPECT_GE(Runtime::default_worker_threads(), 2u);
    Runtime rt;
    EXPECT_EQ(rt.block_on(greet("edge")), "hello edge");
    EXPECT_NO_THROW(rt.block_on(nothing()));
    EXPECT_THROW(rt.block_on(refuse()), std::invalid_argument);
}

asio::awaitable<void> sleep_hour() {
    asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
    co_await timer.async_wait(asio::use_awaitable);
}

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
        asio::co_spawn(rt.executor(), sleep_hour(), asio::detached);
        asio::co_spawn(rt.executor(), wait_for_job(&started, release.get_future().share(), &finished),
                       asio::detached);
        const bool job_started = started.get_future().wait_for(testing::kSafety) == std::future_status::ready;
        release.set_value();
        ASSERT_TRUE(job_started);
    }
    EXPECT_TRUE(finished.load()) << "the destructor waits for work already on the pool";
}

}  // namespace
}  // namespace zelkor::utils
