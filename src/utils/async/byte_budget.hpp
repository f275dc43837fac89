#pragma once
// An asynchronous budget of bytes: a task takes a share before it builds something large and gives
// it back with the guard. Shares are handed out in the order the tasks asked: each task draws a
// turn (next_turn) once, and every share it takes, also one it takes again later (a share that
// must grow, a build after its input was read), is queued at that turn, ahead of the tasks that
// asked after it. Nobody passes a waiting task, so a large share is not starved by a stream of small ones. A share larger
// than the whole budget is taken when nothing else is held: it runs alone. A cancelled waiter
// leaves the queue without ever taking its share.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "utils/async/waiter.hpp"

namespace zelkor::utils {

class AsyncByteBudget;

class [[nodiscard]] ByteBudgetGuard {
public:
    ByteBudgetGuard() noexcept = default;
    ByteBudgetGuard(ByteBudgetGuard&& other) noexcept
        : budget_(std::exchange(other.budget_, nullptr)), bytes_(other.bytes_) {}
    ByteBudgetGuard& operator=(ByteBudgetGuard&& other) noexcept;
    ~ByteBudgetGuard() { release(); }

    bool owns_share() const noexcept { return budget_ != nullptr; }
    std::size_t bytes() const noexcept { return bytes_; }
    // Gives the share back early; the guard is empty afterwards.
    void release() noexcept;
    // Gives back what the share holds over `bytes` (once a build knows what it really keeps); the
    // tasks waiting behind it may take what came back. A share already at or under `bytes` stays.
    void shrink_to(std::size_t bytes) noexcept;

private:
    friend class AsyncByteBudget;
    ByteBudgetGuard(AsyncByteBudget* b, std::size_t bytes) noexcept : budget_(b), bytes_(bytes) {}

    AsyncByteBudget* budget_ = nullptr;
    std::size_t bytes_ = 0;
};

class AsyncByteBudget {
public:
    // The order a task asked in: a lower turn is served first.
    using Turn = std::uint64_t;

    explicit AsyncByteBudget(std::size_t capacity) : capacity_(capacity) {}
    AsyncByteBudget(const AsyncByteBudget&) = delete;
    AsyncByteBudget& operator=(const AsyncByteBudget&) = delete;

    // A turn after every one drawn before.
    Turn next_turn() noexcept { return turns_.fetch_add(1, std::memory_order_relaxed); }

    // A share at a new turn, behind every task that waits.
    asio::awaitable<ByteBudgetGuard> take(std::size_t bytes);
    // A share at `turn`: behind the tasks of earlier turns, ahead of those of later ones.
    asio::awaitable<ByteBudgetGuard> take(std::size_t bytes, Turn turn);
    // Takes the share only when it fits now and nobody waits.
    std::optional<ByteBudgetGuard> try_take(std::size_t bytes);

    std::size_t capacity() const noexcept { return capacity_; }
    // Bytes held now, and the tasks waiting for their share.
    std::size_t held() const;
    std::size_t waiting() const;

    // Called, without the budget's lock, each time the last share is given back.
    void on_empty(std::function<void()> fn);

private:
    friend class ByteBudgetGuard;
    using Waiter = detail::Waiter<ByteBudgetGuard>;
    struct Queued {
        std::shared_ptr<Waiter> waiter;
        std::size_t bytes = 0;
        Turn turn = 0;
    };

    asio::awaitable<ByteBudgetGuard> wait_for(std::size_t bytes, Turn turn);
    bool fits_locked(std::size_t bytes) const { return holders_ == 0 || held_ + bytes <= capacity_; }
    // Where an entry of `turn` goes: after every entry of its turn or an earlier one.
    std::deque<Queued>::iterator slot_locked(Turn turn);
    void enqueue(std::shared_ptr<Waiter> waiter, std::size_t bytes, Turn turn);
    void complete_all(std::deque<Queued>& admitted);
    void cancel(const std::shared_ptr<Waiter>& waiter);
    void give_back(std::size_t bytes) noexcept;
    // Part of a share that stays held.
    void give_back_part(std::size_t bytes) noexcept;
    // With the lock held: the waiters at the head whose shares now fit, taken off the queue.
    std::deque<Queued> admit_locked();

    const std::size_t capacity_;
    std::atomic<Turn> turns_{1};
    mutable std::mutex mu_;
    std::size_t held_ = 0;
    std::size_t holders_ = 0;
    std::deque<Queued> waiters_;
    std::function<void()> on_empty_;
};

}  // namespace zelkor::utils
