/*
 * Runs coroutine work on an io_context served by a fixed set of threads, and blocking jobs on a
 * pool whose threads start on demand up to a limit and exit after idling. The pool is registered
 * as a service of the io_context, so blocking_pool_of can find it from any executor of that
 * context. Threads that exit are joined later, by the next enqueue or by the destructor, since a
 * thread cannot join itself.
 */
#include "utils/async/runtime.hpp"

#include <algorithm>
#include <stdexcept>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

namespace zelkor::utils {

namespace {

// Lets run_blocking find the blocking pool from nothing but the caller's executor.
class BlockingPoolService : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;

    explicit BlockingPoolService(asio::execution_context& ctx) : service(ctx) {}
    BlockingPoolService(asio::execution_context& ctx, BlockingPool* pool) : service(ctx), pool_(pool) {}

    BlockingPool* pool() const noexcept { return pool_; }

private:
    void shutdown() override {}

    BlockingPool* pool_ = nullptr;
};

}  // namespace

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_limit)
    : max_threads_(std::max<std::size_t>(1, max_threads)), idle_limit_(idle_limit) {}

BlockingPool::~BlockingPool() {
    std::vector<std::thread> to_join;
    {
        std::unique_lock lk(mu_);
        stopping_ = true;
        wake_.notify_all();
        // Each thread drains the queue before it sees stopping_, so queued jobs still run before
        // this wait ends.
        all_done_.wait(lk, [this] { return alive_ == 0; });
        for (auto& t : threads_) to_join.push_back(std::move(t));
        threads_.clear();
        exited_.clear();
    }
    for (auto& t : to_join) t.join();
}

std::size_t BlockingPool::threads() const {
    std::lock_guard lk(mu_);
    return alive_;
}

std::size_t BlockingPool::jobs() const {
    std::lock_guard lk(mu_);
    return busy_;
}

void BlockingPool::when_idle(std::function<void()> fn) {
    {
        std::lock_guard lk(mu_);
        // With nothing running, fn runs at once on the caller's thread, outside the lock.
        if (busy_ != 0) {
            on_idle_.push_back(std::move(fn));
            return;
        }
    }
    fn();
}

void BlockingPool::join_exited_locked(std::vector<std::thread>& out) {
    for (auto it : exited_) {
        out.push_back(std::move(*it));
        threads_.erase(it);
    }
    exited_.clear();
}

void BlockingPool::enqueue(std::unique_ptr<Job> job) {
    std::vector<std::thread> to_join;
    {
        std::lock_guard lk(mu_);
        jobs_.push_back(std::move(job));
        ++busy_;
        join_exited_locked(to_join);
        // A thread is started only when idle threads are fewer than queued jobs and the limit
        // allows it. Two idle threads and three queued jobs start a third.
        if (idle_ >= jobs_.size() || alive_ >= max_threads_) {
            wake_.notify_one();
        } else {
            try {
                // The slot is added before the thread starts so that work() can find its own
                // entry; a thread that cannot start is taken back out.
                auto it = threads_.emplace(threads_.end());
                ++alive_;
                try {
                    *it = std::thread([this] { work(); });
                } catch (...) {
                    --alive_;
                    threads_.erase(it);
                    throw;
                }
            } catch (const std::system_error&) {
                // The threads there are take the job in turn; with none, the caller must know.
                if (alive_ == 0) {
                    jobs_.pop_back();
                    --busy_;
                    throw;
                }
                wake_.notify_one();
            }
        }
    }
    for (auto& t : to_join) t.join();
}

void BlockingPool::work() {
    std::unique_lock lk(mu_);
    for (;;) {
        if (jobs_.empty()) {
            if (stopping_) break;
            ++idle_;
            // Returns false only on timeout with no job queued and no stop requested.
            const bool woken = wake_.wait_for(lk, idle_limit_, [this] { return !jobs_.empty() || stopping_; });
            --idle_;
            if (!woken) break;  // idle too long: the next job starts a thread again
            continue;
        }
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        lk.unlock();
        job->run();
        // The job is destroyed before busy_ drops, so no idle callback runs while its state still
        // lives.
        job.reset();
        lk.lock();
        // The callbacks are moved out and run without the lock, so one may post again or call
        // when_idle.
        if (--busy_ == 0 && !on_idle_.empty()) {
            auto idle = std::move(on_idle_);
            on_idle_.clear();
            lk.unlock();
            for (auto& fn : idle) fn();
            lk.lock();
        }
    }
    // Joined by whoever comes next (a post or the destructor), never by itself.
    for (auto it = threads_.begin(); it != threads_.end(); ++it) {
        if (it->get_id() == std::this_thread::get_id()) {
            exited_.push_back(it);
            break;
        }
    }
    --alive_;
    if (alive_ == 0) all_done_.notify_all();
}

std::size_t Runtime::default_worker_threads() { return 1; }

Runtime::Runtime(std::size_t worker_threads, std::size_t blocking_threads)
    : ctx_(static_cast<int>(std::max<std::size_t>(1, worker_threads))),
      pool_(blocking_threads),
      work_(ctx_.get_executor()) {
    // Registered before any worker runs, so every coroutine on ctx_ finds the pool.
    asio::make_service<BlockingPoolService>(ctx_, &pool_);
    const std::size_t n = std::max<std::size_t>(1, worker_threads);
    workers_.reserve(n);
    try {
        for (std::size_t i = 0; i < n; ++i) workers_.emplace_back([this] { ctx_.run(); });
    } catch (...) {
        // If a thread fails to start, the ones already started are stopped and joined before
        // rethrowing.
        ctx_.stop();
        for (auto& t : workers_) t.join();
        throw;
    }
}

Runtime::~Runtime() {
    // Dropping the work guard and stopping the context lets every worker's run() return.
    work_.reset();
    ctx_.stop();
    for (auto& t : workers_) t.join();
    // Jobs already handed to the pool run to their end (the pool's destructor, before the
    // io_context's); their completions land in the stopped io_context and are destroyed with it.
}

namespace detail {

BlockingPool& blocking_pool_of(const asio::any_io_executor& ex) {
    asio::execution_context& ctx = asio::query(ex, asio::execution::context);
    // A context without the service, or with the service but no pool, is not inside a Runtime.
    if (asio::has_service<BlockingPoolService>(ctx)) {
        if (auto* pool = asio::use_service<BlockingPoolService>(ctx).pool()) return *pool;
    }
    throw std::logic_error("run_blocking called outside a Runtime");
}

}  // namespace detail

}  // namespace zelkor::utils
