#pragma once
// Runs blocking work on the runtime's blocking pool and resumes the caller on its own executor
// with the result. An aborted caller (terminal cancellation) stops waiting at once with
// operation_aborted; the work still runs to its end and its result is dropped.
//
// Whatever must live until the work has really ended goes with the work: either owned by `fn`
// itself or passed as `keep_alive` values. Both are destroyed on the pool thread right after `fn`
// returns, before the caller resumes. A handler that must keep a lock across the wait and also
// afterwards shares the guard:
//
//     auto guard = std::make_shared<AsyncRwLockWriteGuard>(co_await deploy_lock.write());
//     co_await run_blocking(apply, guard);   // aborted here: the lock stays held until apply ends
//     ... still holding the lock ...
//
// GCC 12: a lambda with captures that have destructors, written inline in a co_await expression,
// is destroyed twice (the capture is released early). Name it first:
//
//     auto apply = [cfg = std::move(cfg)] { return apply_config(cfg); };
//     co_await run_blocking(std::move(apply));

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "utils/async/runtime.hpp"
#include "utils/async/timeout.hpp"
#include "utils/async/waiter.hpp"

namespace zelkor::utils {

namespace detail {

template <class R>
using BlockingValue = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

// The exception comes first so that the outcome handed over on cancellation needs no value.
template <class R>
using BlockingOutcome = std::variant<std::exception_ptr, BlockingValue<R>>;

template <class R, class F>
BlockingOutcome<R> invoke_catching(F& fn) {
    try {
        if constexpr (std::is_void_v<R>) {
            std::invoke(fn);
            return BlockingOutcome<R>(std::in_place_index<1>);
        } else {
            return BlockingOutcome<R>(std::in_place_index<1>, std::invoke(fn));
        }
    } catch (...) {
        return BlockingOutcome<R>(std::in_place_index<0>, std::current_exception());
    }
}

// Posts the work and parks the caller until it ends or the caller is cancelled.
template <class R, class F, class... Keep>
asio::awaitable<BlockingOutcome<R>> start_blocking(BlockingPool& pool, F fn,
                                                   std::tuple<Keep...> keep) {
    using Outcome = BlockingOutcome<R>;
    using W = Waiter<Outcome>;
    auto initiate = [&pool](auto handler, F work, std::tuple<Keep...> keep_alive) {
        auto waiter = W::create(std::move(handler));
        waiter->on_cancel([weak = std::weak_ptr<W>(waiter)] {
            if (auto w = weak.lock()) w->complete(asio::error::operation_aborted, Outcome{});
        });
        pool.post([waiter, work = std::optional<F>(std::move(work)),
                          keep_alive = std::optional<std::tuple<Keep...>>(std::move(keep_alive))]() mutable {
            Outcome outcome = invoke_catching<R>(*work);
            work.reset();
            keep_alive.reset();
            waiter->complete({}, std::move(outcome));
        });
    };
    return asio::async_initiate<const asio::use_awaitable_t<>&, typename W::Signature>(
        std::move(initiate), asio::use_awaitable, std::move(fn), std::move(keep));
}

// Parks the caller until no job of `pool` is queued or running, or the caller is cancelled.
inline asio::awaitable<void> wait_idle(BlockingPool& pool) {
    using W = Waiter<>;
    auto initiate = [&pool](auto handler) {
        auto waiter = W::create(std::move(handler));
        waiter->on_cancel([weak = std::weak_ptr<W>(waiter)] {
            if (auto w = weak.lock()) w->complete(asio::error::operation_aborted);
        });
        pool.when_idle([waiter] { waiter->complete({}); });
    };
    return asio::async_initiate<const asio::use_awaitable_t<>&, typename W::Signature>(std::move(initiate),
                                                                                       asio::use_awaitable);
}

}  // namespace detail

// True once every job of the calling coroutine's blocking pool has ended (those of aborted
// callers included, which run on after their callers stopped waiting); false when `limit` passed
// first. A stop waits so before it reports the process stopped: nothing it started is still
// changing the host then.
inline asio::awaitable<bool> blocking_jobs_ended(std::chrono::steady_clock::duration limit) {
    auto& pool = detail::blocking_pool_of(co_await asio::this_coro::executor);
    auto idle = detail::wait_idle(pool);
    auto bounded = with_timeout(std::move(idle), limit);
    co_return co_await std::move(bounded);
}

// The same without a limit.
inline asio::awaitable<void> blocking_jobs_ended() {
    auto& pool = detail::blocking_pool_of(co_await asio::this_coro::executor);
    auto idle = detail::wait_idle(pool);
    co_await std::move(idle);
}

// The same as run_blocking, on an explicitly given pool.
template <class F, class... Keep>
asio::awaitable<std::invoke_result_t<F&>> run_blocking_on(BlockingPool& pool, F fn,
                                                           Keep... keep_alive) {
    using R = std::invoke_result_t<F&>;
    static_assert(!std::is_reference_v<R>, "blocking work must return a value, not a reference");
    std::tuple<Keep...> keep(std::move(keep_alive)...);
    auto outcome = co_await detail::start_blocking<R>(pool, std::move(fn), std::move(keep));
    if (outcome.index() == 0) std::rethrow_exception(std::get<0>(std::move(outcome)));
    if constexpr (!std::is_void_v<R>) co_return std::get<1>(std::move(outcome));
}

// Runs `fn()` on the blocking pool of the Runtime the calling coroutine runs on.
template <class F, class... Keep>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn, Keep... keep_alive) {
    auto& pool = detail::blocking_pool_of(co_await asio::this_coro::executor);
    co_return co_await run_blocking_on(pool, std::move(fn), std::move(keep_alive)...);
}

}  // namespace zelkor::utils
