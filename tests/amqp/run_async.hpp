#pragma once
// Runs a coroutine to its end on a fresh multi-threaded io_context, as the daemon runs its tasks.

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace zelkor::testing {

// The limit is a safety net against a hang, far above what any case needs. The io_context must
// also run out of work by itself: an operation that keeps it busy after the coroutine ended is a
// fault.
template <class T>
T run_async(boost::asio::awaitable<T> task, int threads = 2,
            std::chrono::seconds limit = std::chrono::seconds(120)) {
    boost::asio::io_context ctx;
    auto result = boost::asio::co_spawn(ctx, std::move(task), boost::asio::use_future);
    std::atomic<int> running{threads};
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) {
        pool.emplace_back([&] {
            ctx.run();
            --running;
        });
    }
    const bool finished = result.wait_for(limit) == std::future_status::ready;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (finished && running > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const bool drained = running == 0;
    ctx.stop();
    for (auto& t : pool) t.join();
    if (!finished) throw std::runtime_error("task did not finish");
    if (!drained) throw std::runtime_error("io_context still had work after the task finished");
    return result.get();
}

}  // namespace zelkor::testing
