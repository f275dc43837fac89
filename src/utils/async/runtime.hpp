#pragma once
// The one asynchronous runtime of the process: an io_context run by its worker threads (one by
// default) for I/O, timers and tasks, plus a pool of threads for blocking work (external
// commands, file writes, database queries), reached from coroutines through run_blocking.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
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

namespace zelkor::utils {

namespace asio = boost::asio;

// Threads for blocking work, started when a job finds none idle (up to a maximum) and ended
// after a while without work, so an idle daemon holds none.
class BlockingPool {
public:
    static constexpr std::chrono::seconds kDefaultIdleLimit{10};

    explicit BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_limit = kDefaultIdleLimit);
    // Runs every job already posted to its end, then ends the threads.
    ~BlockingPool();

    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Queues `job` (any move-only callable with no argument). Throws std::system_error only when
    // no thread runs at all and none can be started.
    template <class F>
    void post(F job) {
        enqueue(std::make_unique<JobOf<F>>(std::move(job)));
    }

    // Threads alive now.
    std::size_t threads() const;
    // Jobs queued or running now.
    std::size_t jobs() const;

    // Calls `fn` once no job is queued or running: at once when none is, else on the thread that
    // ends the last one. A stop waits so for the work of the handlers it aborted.
    void when_idle(std::function<void()> fn);

private:
    struct Job {
        virtual ~Job() = default;
        virtual void run() = 0;
    };
    template <class F>
    struct JobOf final : Job {
        explicit JobOf(F f) : fn(std::move(f)) {}
        void run() override { fn(); }
        F fn;
    };

    void enqueue(std::unique_ptr<Job> job);
    void work();
    void join_exited_locked(std::vector<std::thread>& out);

    const std::size_t max_threads_;
    const std::chrono::milliseconds idle_limit_;
    mutable std::mutex mu_;
    std::condition_variable wake_;
    std::condition_variable all_done_;
    std::deque<std::unique_ptr<Job>> jobs_;
    std::size_t busy_ = 0;  // jobs queued or running
    std::vector<std::function<void()>> on_idle_;
    std::list<std::thread> threads_;
    std::vector<std::list<std::thread>::iterator> exited_;  // ended, not yet joined
    std::size_t idle_ = 0;
    std::size_t alive_ = 0;
    bool stopping_ = false;
};

class Runtime {
public:
    static constexpr std::size_t kBlockingThreads = 64;

    // One. Every task runs briefly between its suspensions and blocking work goes to the pool, so
    // one thread carries the daemon's tasks; with more, asio wakes another thread for nearly every
    // event (a thread always waits in the reactor while another runs handlers), and on a virtual
    // machine each such wake-up costs more than answering a request.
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
    BlockingPool& blocking_pool() noexcept { return pool_; }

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
    BlockingPool pool_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> workers_;
};

namespace detail {

// The blocking pool of the runtime that owns `ex`'s execution context.
// Throws std::logic_error when that context does not belong to a Runtime.
BlockingPool& blocking_pool_of(const asio::any_io_executor& ex);

}  // namespace detail

}  // namespace zelkor::utils
