#pragma once
// An asynchronous mutex: waiting suspends the coroutine instead of a thread, the guard may be held
// across co_await and released on any thread. Waiters are served in arrival order; a cancelled
// waiter leaves the queue without ever taking the lock.

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "utils/async/locked_ref.hpp"
#include "utils/async/waiter.hpp"

namespace zelkor::utils {

class AsyncMutex;

class [[nodiscard]] AsyncMutexGuard {
public:
    AsyncMutexGuard() noexcept = default;
    AsyncMutexGuard(AsyncMutexGuard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    AsyncMutexGuard& operator=(AsyncMutexGuard&& other) noexcept;
    ~AsyncMutexGuard() { unlock(); }

    bool owns_lock() const noexcept { return mutex_ != nullptr; }
    explicit operator bool() const noexcept { return owns_lock(); }
    // Releases early; the guard is empty afterwards.
    void unlock() noexcept;

private:
    friend class AsyncMutex;
    explicit AsyncMutexGuard(AsyncMutex* m) noexcept : mutex_(m) {}

    AsyncMutex* mutex_ = nullptr;
};

class AsyncMutex {
public:
    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    asio::awaitable<AsyncMutexGuard> lock();
    // Takes the lock only when it is free and nobody waits for it.
    std::optional<AsyncMutexGuard> try_lock();

private:
    friend class AsyncMutexGuard;
    using Waiter = detail::Waiter<AsyncMutexGuard>;

    asio::awaitable<AsyncMutexGuard> wait_for_lock();
    void unlock() noexcept;
    void enqueue(std::shared_ptr<Waiter> waiter);
    void cancel(const std::shared_ptr<Waiter>& waiter);

    std::mutex mu_;
    bool locked_ = false;
    std::deque<std::shared_ptr<Waiter>> waiters_;
};

// An AsyncMutex over a value; the value is reached only through the guard.
template <class T>
class AsyncMutexOf {
public:
    using Guard = LockedRef<T, AsyncMutexGuard>;

    template <class... A>
    explicit AsyncMutexOf(A&&... args) : value_(std::forward<A>(args)...) {}

    asio::awaitable<Guard> lock() { co_return Guard(co_await mutex_.lock(), &value_); }

private:
    AsyncMutex mutex_;
    T value_;
};

}  // namespace zelkor::utils
