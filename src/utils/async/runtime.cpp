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
    BlockingPoolService(asio::execution_context& ctx, asio::thread_pool* pool) : service(ctx), pool_(pool) {}

    asio::thread_pool* pool() const noexcept { return pool_; }

private:
    void shutdown() override {}

    asio::thread_pool* pool_ = nullptr;
};

}  // namespace

std::size_t Runtime::default_worker_threads() {
    return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}

Runtime::Runtime(std::size_t worker_threads, std::size_t blocking_threads)
    : ctx_(static_cast<int>(std::max<std::size_t>(1, worker_threads))),
      pool_(std::max<std::size_t>(1, blocking_threads)),
      work_(ctx_.get_executor()) {
    asio::make_service<BlockingPoolService>(ctx_, &pool_);
    const std::size_t n = std::max<std::size_t>(1, worker_threads);
    workers_.reserve(n);
    try {
        for (std::size_t i = 0; i < n; ++i) workers_.emplace_back([this] { ctx_.run(); });
    } catch (...) {
        ctx_.stop();
        for (auto& t : workers_) t.join();
        pool_.join();
        throw;
    }
}

Runtime::~Runtime() {
    work_.reset();
    ctx_.stop();
    for (auto& t : workers_) t.join();
    // Jobs already handed to the pool run to their end; their completions land in the stopped
    // io_context and are destroyed with it.
    pool_.join();
}

namespace detail {

asio::thread_pool::executor_type blocking_pool_of(const asio::any_io_executor& ex) {
    asio::execution_context& ctx = asio::query(ex, asio::execution::context);
    if (asio::has_service<BlockingPoolService>(ctx)) {
        if (auto* pool = asio::use_service<BlockingPoolService>(ctx).pool()) return pool->get_executor();
    }
    throw std::logic_error("run_blocking called outside a Runtime");
}

}  // namespace detail

}  // namespace zelkor::utils
