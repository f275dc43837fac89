/*
 * A flag and a FIFO of waiters sit under one std::mutex. lock tries the fast path and otherwise
 * parks a waiter. unlock hands the lock to the head waiter without clearing the flag, so no caller
 * arriving in between can take it. cancel removes a waiter that is still queued and completes it
 * with operation_aborted, leaving the lock untouched.
 */
#include "utils/async/mutex.hpp"

#include <algorithm>

#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zelkor::utils {

AsyncMutexGuard& AsyncMutexGuard::operator=(AsyncMutexGuard&& other) noexcept {
    if (this != &other) {
        // Whatever this guard held is released first; only the pointer moves, so the source's
        // destructor releases nothing.
        unlock();
        mutex_ = std::exchange(other.mutex_, nullptr);
    }
    return *this;
}

void AsyncMutexGuard::unlock() noexcept {
    if (auto* m = std::exchange(mutex_, nullptr)) m->unlock();
}

std::optional<AsyncMutexGuard> AsyncMutex::try_lock() {
    std::lock_guard lk(mu_);
    // Refuses while the lock is handed over or anyone waits, which keeps arrival order.
    if (locked_ || !waiters_.empty()) return std::nullopt;
    locked_ = true;
    return AsyncMutexGuard(this);
}

asio::awaitable<AsyncMutexGuard> AsyncMutex::lock() {
    // The fast path avoids building a waiter when the lock is free.
    if (auto guard = try_lock()) co_return std::move(*guard);
    co_return co_await wait_for_lock();
}

asio::awaitable<AsyncMutexGuard> AsyncMutex::wait_for_lock() {
    return asio::async_initiate<const asio::use_awaitable_t<>&, Waiter::Signature>(
        [this](auto handler) {
            auto waiter = Waiter::create(std::move(handler));
            waiter->on_cancel([this, weak = std::weak_ptr<Waiter>(waiter)] {
                if (auto w = weak.lock()) cancel(w);
            });
            enqueue(std::move(waiter));
        },
        asio::use_awaitable);
}

void AsyncMutex::enqueue(std::shared_ptr<Waiter> waiter) {
    std::unique_lock lk(mu_);
    if (locked_) {
        waiters_.push_back(std::move(waiter));
        return;
    }
    // Released while the caller was suspending.
    locked_ = true;
    // Completion runs outside mu_, so whatever the resumed caller does cannot find it held.
    lk.unlock();
    waiter->complete({}, AsyncMutexGuard(this));
}

void AsyncMutex::cancel(const std::shared_ptr<Waiter>& waiter) {
    {
        std::lock_guard lk(mu_);
        auto it = std::find(waiters_.begin(), waiters_.end(), waiter);
        // Not queued any more: the lock was already handed to it and the guard is on its way.
        if (it == waiters_.end()) return;
        waiters_.erase(it);
    }
    // The cancelled waiter gets an empty guard, so destroying it unlocks nothing.
    waiter->complete(asio::error::operation_aborted, AsyncMutexGuard());
}

void AsyncMutex::unlock() noexcept {
    std::shared_ptr<Waiter> next;
    {
        std::lock_guard lk(mu_);
        // Only an empty queue clears the flag.
        if (waiters_.empty()) {
            locked_ = false;
            return;
        }
        next = std::move(waiters_.front());
        waiters_.pop_front();
    }
    // The lock passes straight to the next waiter; it stays locked in between.
    next->complete({}, AsyncMutexGuard(this));
}

}  // namespace zelkor::utils
