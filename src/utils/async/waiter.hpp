#pragma once
// A suspended operation that another thread completes exactly once: with its values, or with
// operation_aborted when the waiting coroutine is cancelled first. The locks, the shutdown
// channel, the task set and run_blocking all park their callers in one of these.
//
// Waits are started from plain functions returning the awaitable, never inline in a coroutine's
// co_await expression: GCC 12 destroys a capturing lambda temporary of a co_await expression twice.

#include <atomic>
#include <memory>
#include <tuple>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/system/error_code.hpp>

namespace zelkor::utils {
namespace asio = boost::asio;
}

namespace zelkor::utils::detail {

template <class... Args>
class Waiter {
public:
    using Signature = void(boost::system::error_code, Args...);

    template <class Handler>
    static std::shared_ptr<Waiter> create(Handler&& handler) {
        return std::shared_ptr<Waiter>(new Waiter(std::forward<Handler>(handler)));
    }

    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    // What a cancellation of the waiting coroutine does (typically: leave the owner's queue, then
    // complete(operation_aborted)). Must be called from the waiter's own context before the waiter
    // is published to other threads, so it cannot race with the cancellation signal.
    template <class Fn>
    void on_cancel(Fn fn) {
        if (!slot_.is_connected()) return;
        slot_.assign([fn = std::move(fn)](asio::cancellation_type_t type) mutable {
            constexpr auto handled = asio::cancellation_type::terminal | asio::cancellation_type::partial |
                                     asio::cancellation_type::total;
            if ((type & handled) != asio::cancellation_type::none) fn();
        });
    }

    // First call wins and returns true; later calls drop their values and return false. Safe from
    // any thread. The handler always runs through the waiter's executor, never inline, so the
    // completing thread never runs the resumed coroutine on its own stack. It is deferred: when
    // the completing thread runs that executor's io_context, the handler waits in that thread's
    // queue until the completing handler returns, instead of waking another thread to take it.
    bool complete(boost::system::error_code ec, Args... args) {
        if (done_.exchange(true, std::memory_order_acq_rel)) return false;
        auto ex = std::move(ex_);
        asio::defer(ex, [handler = std::move(handler_), slot = slot_, ec,
                        values = std::make_tuple(std::move(args)...)]() mutable {
            if (slot.is_connected()) slot.clear();
            std::apply([&](auto&&... v) { std::move(handler)(ec, std::move(v)...); }, std::move(values));
        });
        return true;
    }

private:
    template <class Handler>
    explicit Waiter(Handler&& handler)
        : slot_(asio::get_associated_cancellation_slot(handler)),
          ex_(asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked)),
          handler_(std::forward<Handler>(handler)) {}

    std::atomic<bool> done_{false};
    asio::cancellation_slot slot_;
    asio::any_io_executor ex_;  // keeps the waiter's execution context busy while it is parked
    asio::any_completion_handler<Signature> handler_;
};

}  // namespace zelkor::utils::detail
