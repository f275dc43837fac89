#pragma once
// "This operation or a time limit, whichever ends first." When the limit passes first the
// operation is cancelled and its end awaited before the result (nothing) is given.

#include <chrono>
#include <exception>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

namespace zelkor::utils {

namespace asio = boost::asio;

namespace detail {

template <class T>
asio::awaitable<std::optional<T>> as_optional(asio::awaitable<T> op) {
    co_return co_await std::move(op);
}

inline asio::awaitable<bool> as_done(asio::awaitable<void> op) {
    co_await std::move(op);
    co_return true;
}

// Races `op` against a fresh timer; an exception of `op` is rethrown, a cancellation of the
// caller itself surfaces as operation_aborted.
template <class T>
asio::awaitable<std::optional<T>> race_timer(asio::awaitable<std::optional<T>> op,
                                             std::chrono::steady_clock::duration limit) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, limit);
    auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(op), asio::deferred),
                                                         timer.async_wait(asio::deferred));
    auto [order, op_error, value, timer_error] =
        co_await group.async_wait(asio::experimental::wait_for_one(), asio::deferred);
    if (order[0] == 0) {
        if (op_error) std::rethrow_exception(op_error);
        co_return std::move(value);
    }
    if (timer_error) throw boost::system::system_error(timer_error);
    co_return std::nullopt;
}

}  // namespace detail

// The operation's value, or nothing when `limit` passed first.
template <class T>
asio::awaitable<std::optional<T>> with_timeout(asio::awaitable<T> op, std::chrono::steady_clock::duration limit) {
    auto wrapped = detail::as_optional(std::move(op));
    co_return co_await detail::race_timer<T>(std::move(wrapped), limit);
}

// True when the operation ended within `limit`.
inline asio::awaitable<bool> with_timeout(asio::awaitable<void> op, std::chrono::steady_clock::duration limit) {
    auto wrapped = detail::as_optional(detail::as_done(std::move(op)));
    auto done = co_await detail::race_timer<bool>(std::move(wrapped), limit);
    co_return done.has_value();
}

}  // namespace zelkor::utils
