/*
 * One mutex guards the held bytes, the count of holders and a queue of waiters sorted by turn.
 * Every path that frees bytes or adds a waiter calls admit_locked, which hands shares to the head
 * of the queue in order and stops at the first one that does not fit. Admitted waiters are
 * completed only after the lock is released. A guard returns its share through give_back, or part
 * of it through give_back_part, and both repeat the admission.
 */
#include "utils/async/byte_budget.hpp"

#include <algorithm>

#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zelkor::utils {

ByteBudgetGuard& ByteBudgetGuard::operator=(ByteBudgetGuard&& other) noexcept {
    if (this != &other) {
        release();
        budget_ = std::exchange(other.budget_, nullptr);
        // bytes_ is copied but not cleared: the source is empty because its budget_ is null.
        bytes_ = other.bytes_;
    }
    return *this;
}

void ByteBudgetGuard::release() noexcept {
    if (auto* b = std::exchange(budget_, nullptr)) b->give_back(bytes_);
}

void ByteBudgetGuard::shrink_to(std::size_t bytes) noexcept {
    if (budget_ == nullptr || bytes >= bytes_) return;
    // Only bytes go back; holders_ stays, since the guard still holds a share. Shrinking 100 to 30
    // returns 70.
    budget_->give_back_part(bytes_ - bytes);
    bytes_ = bytes;
}

std::optional<ByteBudgetGuard> AsyncByteBudget::try_take(std::size_t bytes) {
    std::lock_guard lk(mu_);
    // A non-empty queue refuses even a share that fits, so nobody passes a waiter.
    if (!waiters_.empty() || !fits_locked(bytes)) return std::nullopt;
    held_ += bytes;
    ++holders_;
    return ByteBudgetGuard(this, bytes);
}

asio::awaitable<ByteBudgetGuard> AsyncByteBudget::take(std::size_t bytes) {
    if (auto guard = try_take(bytes)) co_return std::move(*guard);
    // try_take failed, so this caller draws a fresh turn and queues behind every waiter.
    co_return co_await wait_for(bytes, next_turn());
}

asio::awaitable<ByteBudgetGuard> AsyncByteBudget::take(std::size_t bytes, Turn turn) {
    {
        // Nobody to pass: at once.
        std::lock_guard lk(mu_);
        // Unlike the take without a turn, a caller that must wait keeps its own turn, so a second
        // share of an earlier task goes ahead of later askers.
        if (waiters_.empty() && fits_locked(bytes)) {
            held_ += bytes;
            ++holders_;
            co_return ByteBudgetGuard(this, bytes);
        }
    }
    co_return co_await wait_for(bytes, turn);
}

asio::awaitable<ByteBudgetGuard> AsyncByteBudget::wait_for(std::size_t bytes, Turn turn) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, Waiter::Signature>(
        [this, bytes, turn](auto handler) {
            auto waiter = Waiter::create(std::move(handler));
            // Holding only a weak reference, the cancel callback does not keep the waiter alive on
            // its own.
            waiter->on_cancel([this, weak = std::weak_ptr<Waiter>(waiter)] {
                if (auto w = weak.lock()) cancel(w);
            });
            enqueue(std::move(waiter), bytes, turn);
        },
        asio::use_awaitable);
}

std::size_t AsyncByteBudget::held() const {
    std::lock_guard lk(mu_);
    return held_;
}

std::size_t AsyncByteBudget::waiting() const {
    std::lock_guard lk(mu_);
    return waiters_.size();
}

void AsyncByteBudget::on_empty(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    on_empty_ = std::move(fn);
}

std::deque<AsyncByteBudget::Queued>::iterator AsyncByteBudget::slot_locked(Turn turn) {
    // Finds the first entry of a later turn. With queued turns 3, 5, 5, 8, a new turn 5 goes after
    // both 5s and before 8.
    return std::upper_bound(waiters_.begin(), waiters_.end(), turn,
                            [](Turn t, const Queued& q) { return t < q.turn; });
}

std::deque<AsyncByteBudget::Queued> AsyncByteBudget::admit_locked() {
    std::deque<Queued> admitted;
    // Stops at the first head that does not fit, even if a smaller entry behind it would. Because
    // fits_locked admits anything when no one holds a share, an oversize head runs alone.
    while (!waiters_.empty() && fits_locked(waiters_.front().bytes)) {
        held_ += waiters_.front().bytes;
        ++holders_;
        admitted.push_back(std::move(waiters_.front()));
        waiters_.pop_front();
    }
    return admitted;
}

void AsyncByteBudget::complete_all(std::deque<Queued>& admitted) {
    for (auto& a : admitted) a.waiter->complete({}, ByteBudgetGuard(this, a.bytes));
}

void AsyncByteBudget::enqueue(std::shared_ptr<Waiter> waiter, std::size_t bytes, Turn turn) {
    std::deque<Queued> admitted;
    {
        std::lock_guard lk(mu_);
        waiters_.insert(slot_locked(turn), Queued{.waiter = std::move(waiter), .bytes = bytes, .turn = turn});
        // Shares may have come back while the caller was suspending.
        admitted = admit_locked();
    }
    complete_all(admitted);
}

void AsyncByteBudget::cancel(const std::shared_ptr<Waiter>& waiter) {
    std::deque<Queued> admitted;
    {
        std::lock_guard lk(mu_);
        auto it = std::find_if(waiters_.begin(), waiters_.end(), [&](const Queued& q) { return q.waiter == waiter; });
        // Not queued any more: its share was already handed over and the guard is on its way.
        if (it == waiters_.end()) return;
        waiters_.erase(it);
        // A cancelled head may have been what the ones behind it waited for.
        admitted = admit_locked();
    }
    // The cancelled waiter gets an empty guard, whose destruction gives nothing back.
    waiter->complete(asio::error::operation_aborted, ByteBudgetGuard());
    complete_all(admitted);
}

void AsyncByteBudget::give_back(std::size_t bytes) noexcept {
    std::deque<Queued> admitted;
    std::function<void()> emptied;
    {
        std::lock_guard lk(mu_);
        held_ -= bytes;
        --holders_;
        admitted = admit_locked();
        // The callback is copied under the lock and run after it is released, since on_empty
        // itself takes mu_.
        if (holders_ == 0) emptied = on_empty_;
    }
    complete_all(admitted);
    if (emptied) emptied();
}

void AsyncByteBudget::give_back_part(std::size_t bytes) noexcept {
    std::deque<Queued> admitted;
    {
        std::lock_guard lk(mu_);
        held_ -= bytes;
        admitted = admit_locked();
    }
    complete_all(admitted);
}

}  // namespace zelkor::utils
