/*
 * One slot under one mutex holds either a pending ring or the single parked waiter. ring completes
 * the parked waiter or sets the flag; wait consumes the flag or parks.
 */
#include "utils/async/doorbell.hpp"

#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zelkor::utils {

void Doorbell::ring() {
    std::shared_ptr<Waiter> waiter;
    {
        std::lock_guard lk(mu_);
        waiter = std::move(waiter_);
        // Rings while nobody waits fold into one: three rings wake just one wait.
        if (!waiter) rung_ = true;
    }
    if (waiter) waiter->complete({});
}

asio::awaitable<void> Doorbell::wait() {
    return asio::async_initiate<const asio::use_awaitable_t<>&, Waiter::Signature>(
        [this](auto handler) {
            auto waiter = Waiter::create(std::move(handler));
            waiter->on_cancel([this, weak = std::weak_ptr<Waiter>(waiter)] {
                auto w = weak.lock();
                if (!w) return;
                {
                    std::lock_guard lk(mu_);
                    // A ring that took this waiter first has already completed it, so it must not
                    // be completed again.
                    if (waiter_ != w) return;  // already rung
                    waiter_.reset();
                }
                w->complete(asio::error::operation_aborted);
            });
            std::unique_lock lk(mu_);
            if (rung_) {
                rung_ = false;
                lk.unlock();
                waiter->complete({});
                return;
            }
            waiter_ = std::move(waiter);
        },
        asio::use_awaitable);
}

}  // namespace zelkor::utils
