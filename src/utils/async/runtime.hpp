#pragma once
// The one asynchronous runtime of the process: an io_context run by several worker threads for
// I/O, timers and tasks, plus a pool of threads for blocking work (external commands, file
// writes, database queries), reached from coroutines through run_blocking.

#include <cstddef>
#include <exception>
#include <future>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

namespace zelkor::utils {

namespace asio = boost::asio;

class Runtime {
public:
    static constexpr std::size_t kBlockingThreads = 64;

    // Hardware concurrency, at least 2.
    static std::size_t default_worker_threads();

    // Throws std::system_error when a thread cannot be started.
    explicit Runtime(std::size_t worker_threads = default_worker_threads(),
                     std::size_t blocking_threads = kBlockingThreads);
    // Stops the workers (tasks still suspended are destroyed with the io_context) and waits for
    // every job handed to the blocking pool. Objects holding handlers of this runtime (sockets,
    // locks with waiters, task sets) must be gone before it.
    ~Runtime();

    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& context() noexcept { return ctx_; }
    asio::io_context::executor_type executor() noexcept { return ctx_.get_executor(); }
    asio::thread_pool& blocking_pool() noexcept { return pool_; }

    // Runs `main` on its own strand of the runtime and blocks the calling thread until it ends,
    // giving its value or rethrowing its exception. Never call it from a worker thread.
    template <class T>
    T block_on(asio::awaitable<T> main) {
        std::promise<T> done;
        auto result = done.get_future();
        asio::co_spawn(asio::make_strand(ctx_), run_to_promise(std::move(main), std::move(done)), asio::detached);
        return result.get();
    }

private:
    template <class T>
    static asio::awaitable<void> run_to_promise(asio::awaitable<T> main, std::promise<T> done) {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(main);
                done.set_value();
            } else {
                done.set_value(co_await std::move(main));
            }
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    }

    asio::io_context ctx_;     // declared first: destroyed last, after the pool has drained
    asio::thread_pool pool_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> workers_;
};

namespace detail {

// The blocking pool of the runtime that owns `ex`'s execution context.
// Throws std::logic_error when that context does not belong to a Runtime.
asio::thread_pool::executor_type blocking_pool_of(const asio::any_io_executor& ex);

}  // namespace detail

}  // namespace zelkor::utils
