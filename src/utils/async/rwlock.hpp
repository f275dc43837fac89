#pragma once
// An asynchronous read-write lock, fair in arrival order: a waiting writer holds back every reader
// that comes after it, and the readers at the head of the queue are let in together. Guards may
// be held across co_await and released on any thread; a cancelled waiter leaves the queue without
// ever taking the lock.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "utils/async/locked_ref.hpp"
#include "utils/async/waiter.hpp"

namespace zelkor::utils {

class AsyncRwLock;

class [[nodiscard]] AsyncRwLockReadGuard {
public:
    AsyncRwLockReadGuard() noexcept = default;
    AsyncRwLockReadGuard(AsyncRwLockReadGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    AsyncRwLockReadGuard& operator=(AsyncRwLockReadGuard&& other) noexcept;
    ~AsyncRwLockReadGuard() { unlock(); }

    bool owns_lock() const noexcept { return lock_ != nullptr; }
    explicit operator bool() const noexcept { return owns_lock(); }
    void unlock() noexcept;

private:
    friend class AsyncRwLock;
    explicit AsyncRwLockReadGuard(AsyncRwLock* l) noexcept : lock_(l) {}

    AsyncRwLock* lock_ = nullptr;
};

class [[nodiscard]] AsyncRwLockWriteGuard {
public:
    AsyncRwLockWriteGuard() noexcept = default;
    AsyncRwLockWriteGuard(AsyncRwLockWriteGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    AsyncRwLockWriteGuard& operator=(AsyncRwLockWriteGuard&& other) noexcept;
    ~AsyncRwLockWriteGuard() { unlock(); }

    bool owns_lock() const noexcept { return lock_ != nullptr; }
    explicit operator bool() const noexcept { return owns_lock(); }
    void unlock() noexcept;

private:
    friend class AsyncRwLock;
    explicit AsyncRwLockWriteGuard(AsyncRwLock* l) noexcept : lock_(l) {}

    AsyncRwLock* lock_ = nullptr;
};

class AsyncRwLock {
public:
    AsyncRwLock() = default;
    AsyncRwLock(const AsyncRwLock&) = delete;
    AsyncRwLock& operator=(const AsyncRwLock&) = delete;

    asio::awaitable<AsyncRwLockReadGuard> read();
    asio::awaitable<AsyncRwLockWriteGuard> write();
    // Succeed only when the lock could be taken at once without jumping the queue.
    std::optional<AsyncRwLockReadGuard> try_read();
    std::optional<AsyncRwLockWriteGuard> try_write();

private:
    friend class AsyncRwLockReadGuard;
    friend class AsyncRwLockWriteGuard;
    using ReadWaiter = detail::Waiter<AsyncRwLockReadGuard>;
    using WriteWaiter = detail::Waiter<AsyncRwLockWriteGuard>;
    using Entry = std::variant<std::shared_ptr<ReadWaiter>, std::shared_ptr<WriteWaiter>>;

    // Waiters granted under the lock, completed after it is released.
    struct Grants {
        std::deque<std::shared_ptr<ReadWaiter>> readers;
        std::shared_ptr<WriteWaiter> writer;
    };

    template <class W>
    auto wait_for();
    void unlock_read() noexcept;
    void unlock_write() noexcept;
    void enqueue(Entry entry);
    template <class W>
    void cancel(const std::shared_ptr<W>& waiter);
    Grants grant_from_queue();  // with mu_ held
    void complete(Grants grants);

    std::mutex mu_;
    std::size_t readers_ = 0;
    bool writer_ = false;
    std::deque<Entry> waiters_;
};

// An AsyncRwLock over a value: readers see it const, the writer may change it.
template <class T>
class AsyncRwLockOf {
public:
    using ReadGuard = LockedRef<const T, AsyncRwLockReadGuard>;
    using WriteGuard = LockedRef<T, AsyncRwLockWriteGuard>;

    template <class... A>
    explicit AsyncRwLockOf(A&&... args) : value_(std::forward<A>(args)...) {}

    asio::awaitable<ReadGuard> read() { co_return ReadGuard(co_await lock_.read(), &value_); }
    asio::awaitable<WriteGuard> write() { co_return WriteGuard(co_await lock_.write(), &value_); }
    // Without waiting: nothing when the lock is not free for this kind of access now.
    std::optional<ReadGuard> try_read() {
        auto guard = lock_.try_read();
        if (!guard) return std::nullopt;
        return ReadGuard(std::move(*guard), &value_);
    }
    std::optional<WriteGuard> try_write() {
        auto guard = lock_.try_write();
        if (!guard) return std::nullopt;
        return WriteGuard(std::move(*guard), &value_);
    }

private:
    AsyncRwLock lock_;
    T value_;
};

}  // namespace zelkor::utils
