#pragma once
// Helpers for driving coroutines step by step on an io_context run by the test thread itself,
// so that queue order and cancellation can be checked without timing.

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace zelkor::utils::fixtures {

namespace asio = boost::asio;

// One coroutine started with its own cancellation signal; its value (or exception) lands here.
template <class T>
struct Started {
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

    asio::cancellation_signal cancel;
    std::optional<Value> value;
    std::exception_ptr error;
    bool done = false;

    // Only from the thread that drives the io_context, between runs.
    void abort() { cancel.emit(asio::cancellation_type::terminal); }

    bool aborted() const {
        if (!error) return false;
        try {
            std::rethrow_exception(error);
        } catch (const boost::system::system_error& e) {
            return e.code() == asio::error::operation_aborted;
        } catch (...) {
            return false;
        }
    }
};

template <class T>
std::shared_ptr<Started<T>> start(asio::io_context& ctx, asio::awaitable<T> task) {
    auto s = std::make_shared<Started<T>>();
    if constexpr (std::is_void_v<T>) {
        asio::co_spawn(ctx, std::move(task),
                       asio::bind_cancellation_slot(s->cancel.slot(), [s](std::exception_ptr e) {
                           s->done = true;
                           if (e) s->error = e;
                           else s->value.emplace();
                       }));
    } else {
        asio::co_spawn(ctx, std::move(task),
                       asio::bind_cancellation_slot(s->cancel.slot(), [s](std::exception_ptr e, T v) {
                           s->done = true;
                           if (e) s->error = e;
                           else s->value.emplace(std::move(v));
                       }));
    }
    return s;
}

// Runs handlers until `pred` holds; the limit is only a safety net against a hang.
template <class Pred>
bool run_until(asio::io_context& ctx, Pred pred, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        ctx.restart();
        ctx.run_one_for(std::chrono::milliseconds(100));
    }
    return true;
}

// Runs every handler that is ready now.
inline void settle(asio::io_context& ctx) {
    ctx.restart();
    ctx.poll();
}

inline constexpr std::chrono::seconds kSafety{30};

// A task that outlives any test unless it is cancelled.
inline asio::awaitable<void> sleep_hour() {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace zelkor::utils::fixtures
