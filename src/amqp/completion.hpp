#pragma once
// Bridges work done on another thread back to an awaiting coroutine: the result may come from
// any thread and is deferred to the waiter's executor (queued behind the completing handler when
// that runs on the same runtime, without waking another thread); a cancelled waiter is released at once and
// the result that comes later is dropped.

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "utils/error.hpp"

namespace zelkor::amqp::detail {

// T is a Result/Status: a cancelled waiter gets it as an error beside operation_aborted.
template <class T>
class Completion : public std::enable_shared_from_this<Completion<T>> {
public:
    using Signature = void(boost::system::error_code, T);
    using Handler = boost::asio::any_completion_handler<Signature>;

    template <class H>
    static std::shared_ptr<Completion> create(H&& handler) {
        auto ex = boost::asio::get_associated_executor(handler);
        // Counts as outstanding work so the waiter's io_context keeps running meanwhile.
        boost::asio::any_io_executor work =
            boost::asio::prefer(ex, boost::asio::execution::outstanding_work.tracked);
        auto self = std::shared_ptr<Completion>(new Completion(Handler(std::forward<H>(handler)), std::move(work)));
        auto slot = boost::asio::get_associated_cancellation_slot(self->handler_);
        if (slot.is_connected()) {
            slot.assign([weak = std::weak_ptr<Completion>(self)](boost::asio::cancellation_type) {
                if (auto c = weak.lock()) {
                    c->finish(boost::asio::error::operation_aborted, T(tl::unexpect, Error("operation cancelled")));
                }
            });
        }
        return self;
    }

    // First caller wins; later calls (or a result after cancellation) do nothing.
    void complete(T value) { finish({}, std::move(value)); }

    bool pending() {
        std::lock_guard lock(mu_);
        return static_cast<bool>(handler_);
    }

private:
    Completion(Handler h, boost::asio::any_io_executor work) : handler_(std::move(h)), work_(std::move(work)) {}

    void finish(boost::system::error_code ec, T value) {
        // Move-constructed, never move-assigned: the move assignment of Boost 1.81's
        // any_completion_handler recurses without end.
        std::optional<Handler> taken;
        boost::asio::any_io_executor work;
        {
            std::lock_guard lock(mu_);
            if (!handler_) return;
            taken.emplace(std::move(handler_));
            work = std::move(work_);
        }
        Handler h(std::move(*taken));
        boost::asio::defer(work, [h = std::move(h), ec, value = std::move(value)]() mutable {
            boost::asio::get_associated_cancellation_slot(h).clear();
            std::move(h)(ec, std::move(value));
        });
    }

    std::mutex mu_;
    Handler handler_;
    boost::asio::any_io_executor work_;
};

// Suspends the awaiting coroutine until the Completion handed to `start` is completed (from any
// thread). Deliberately not a coroutine itself: GCC 12 destroys lambda temporaries that span a
// co_await from a stale copy, so callers should also make the awaitable in a statement of its own
// when they pass a capturing lambda.
template <class T, class Start>
boost::asio::awaitable<T> await_completion(Start start) {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, typename Completion<T>::Signature>(
        [start = std::move(start)](auto handler) mutable { start(Completion<T>::create(std::move(handler))); },
        boost::asio::use_awaitable);
}

}  // namespace zelkor::amqp::detail
