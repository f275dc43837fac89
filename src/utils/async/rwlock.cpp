/*
 * Keeps a reader count, a writer flag and a queue of waiters under one mutex. Each release,
 * enqueue or cancel recomputes grants from the queue head while holding the mutex, and resumes the
 * granted waiters only after letting it go. read and write first try the fast path, which refuses
 * whenever anyone is queued, and otherwise suspend on a waiter whose cancel hook takes it out of
 * the queue.
 */
#include "utils/async/rwlock.hpp"

#include <algorithm>

#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zelkor::utils {

// Gives up this guard's own hold before taking the other's, so the lock it held is released
// exactly once.
AsyncRwLockReadGuard& AsyncRwLockReadGuard::operator=(AsyncRwLockReadGuard&& other) noexcept {
    if (this != &other) {
        unlock();
        lock_ = std::exchange(other.lock_, nullptr);
    }
    return *this;
}

void AsyncRwLockReadGuard::unlock() noexcept {
    // Clearing the pointer before unlocking makes a second unlock, or the destructor of a
    // moved-from guard, do nothing.
    if (auto* l = std::exchange(lock_, nullptr)) l->unlock_read();
}

AsyncRwLockWriteGuard& AsyncRwLockWriteGuard::operator=(AsyncRwLockWriteGuard&& other) noexcept {
    if (this != &other) {
        unlock();
        lock_ = std::exchange(other.lock_, nullptr);
    }
    return *this;
}

void AsyncRwLockWriteGuard::unlock() noexcept {
    if (auto* l = std::exchange(lock_, nullptr)) l->unlock_write();
}

std::optional<AsyncRwLockReadGuard> AsyncRwLock::try_read() {
    std::lock_guard lk(mu_);
    // Refuses even when only readers hold the lock, so a queued writer is not overtaken by new
    // readers.
    if (writer_ || !waiters_.empty()) return std::nullopt;
    ++readers_;
    return AsyncRwLockReadGuard(this);
}

std::optional<AsyncRwLockWriteGuard> AsyncRwLock::try_write() {
    std::lock_guard lk(mu_);
    if (writer_ || readers_ > 0 || !waiters_.empty()) return std::nullopt;
    writer_ = true;
    return AsyncRwLockWriteGuard(this);
}

template <class W>
auto AsyncRwLock::wait_for() {
    return asio::async_initiate<const asio::use_awaitable_t<>&, typename W::Signature>(
        [this](auto handler) {
            auto waiter = W::create(std::move(handler));
            // A weak pointer keeps the hook from extending the waiter's life; once the waiter is
            // gone there is nothing to cancel.
            waiter->on_cancel([this, weak = std::weak_ptr<W>(waiter)] {
                if (auto w = weak.lock()) cancel(w);
            });
            enqueue(std::move(waiter));
        },
        asio::use_awaitable);
}

asio::awaitable<AsyncRwLockReadGuard> AsyncRwLock::read() {
    // Takes the lock without suspending when it is free and nobody is queued.
    if (auto guard = try_read()) co_return std::move(*guard);
    co_return co_await wait_for<ReadWaiter>();
}

asio::awaitable<AsyncRwLockWriteGuard> AsyncRwLock::write() {
    if (auto guard = try_write()) co_return std::move(*guard);
    co_return co_await wait_for<WriteWaiter>();
}

void AsyncRwLock::enqueue(Entry entry) {
    Grants grants;
    {
        std::lock_guard lk(mu_);
        waiters_.push_back(std::move(entry));
        // The lock may have been released while the caller was suspending.
        grants = grant_from_queue();
    }
    complete(std::move(grants));
}

template <class W>
void AsyncRwLock::cancel(const std::shared_ptr<W>& waiter) {
    Grants grants;
    {
        std::lock_guard lk(mu_);
        auto it = std::find_if(waiters_.begin(), waiters_.end(), [&](const Entry& e) {
            const auto* w = std::get_if<std::shared_ptr<W>>(&e);
            return w != nullptr && *w == waiter;
        });
        // Not queued any more: the lock was already handed to it and the guard is on its way.
        if (it == waiters_.end()) return;
        waiters_.erase(it);
        // A writer leaving the head may unblock the readers behind it.
        grants = grant_from_queue();
    }
    // Resumes the cancelled waiter and any newly granted ones only after the mutex is released.
    waiter->complete(asio::error::operation_aborted, {});
    complete(std::move(grants));
}

void AsyncRwLock::unlock_read() noexcept {
    Grants grants;
    {
        std::lock_guard lk(mu_);
        // Only called by a read guard that owns a share, so readers_ is at least one here.
        --readers_;
        grants = grant_from_queue();
    }
    complete(std::move(grants));
}

void AsyncRwLock::unlock_write() noexcept {
    Grants grants;
    {
        std::lock_guard lk(mu_);
        writer_ = false;
        grants = grant_from_queue();
    }
    complete(std::move(grants));
}

AsyncRwLock::Grants AsyncRwLock::grant_from_queue() {
    Grants grants;
    // Example: the writer leaves with the queue [R, R, W, R]. Both readers are granted and
    // readers_ becomes 2. The W at the head then breaks the loop, and the last R stays queued
    // behind it.
    while (!writer_ && !waiters_.empty()) {
        auto& head = waiters_.front();
        if (auto* r = std::get_if<std::shared_ptr<ReadWaiter>>(&head)) {
            ++readers_;
            grants.readers.push_back(std::move(*r));
            waiters_.pop_front();
            continue;
        }
        // A writer at the head waits until every current reader has left.
        if (readers_ > 0) break;
        writer_ = true;
        grants.writer = std::move(std::get<std::shared_ptr<WriteWaiter>>(head));
        waiters_.pop_front();
    }
    return grants;
}

void AsyncRwLock::complete(Grants grants) {
    // A single pass grants either readers or one writer, never both, because a writer needs
    // readers_ to be zero. Each grant gets its own guard, which will release exactly one share.
    for (auto& r : grants.readers) r->complete({}, AsyncRwLockReadGuard(this));
    if (grants.writer) grants.writer->complete({}, AsyncRwLockWriteGuard(this));
}

}  // namespace zelkor::utils
