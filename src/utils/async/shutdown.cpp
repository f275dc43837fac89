/*
 * Implements the shutdown channel over one shared state guarded by a mutex. Senders bump a version
 * on each send and wake everyone when the last sender goes; both paths take the waiters and live
 * doorbells under the mutex and resume or ring them after unlocking. Receivers compare the version
 * with their own seen_. changed() loops between checking and parking through park(), which checks
 * again under the mutex before queueing.
 */
#include "utils/async/shutdown.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "utils/async/doorbell.hpp"
#include "utils/async/timeout.hpp"
#include "utils/async/waiter.hpp"

namespace zelkor::utils {

namespace detail {

struct ShutdownState {
    using Waiter = detail::Waiter<>;

    std::mutex mu;
    bool value = false;
    // Grows by one on every send. A receiver reports a change while this is above its seen_.
    std::uint64_t version = 0;
    // Once this reaches zero it never rises again, since a sender can only be copied from a live
    // one.
    std::size_t senders = 0;
    // At zero, send stores nothing and returns false.
    std::size_t receivers = 0;
    // Emptied on every send and when the last sender goes; each parked waiter is resumed at most
    // once.
    std::vector<std::shared_ptr<Waiter>> waiters;
    // Weak, so a bell stays registered only while its owner holds it; expired entries are pruned
    // in ring_on_change.
    std::vector<std::weak_ptr<Doorbell>> bells;

    static void wake(std::vector<std::shared_ptr<Waiter>> waiters) {
        for (auto& w : waiters) w->complete({});
    }

    // Call with mu held. Returns strong copies so the bells can be rung after unlocking.
    std::vector<std::shared_ptr<Doorbell>> bells_locked() {
        std::vector<std::shared_ptr<Doorbell>> live;
        for (const auto& b : bells) {
            if (auto bell = b.lock()) live.push_back(std::move(bell));
        }
        return live;
    }

    static void ring(const std::vector<std::shared_ptr<Doorbell>>& bells) {
        for (const auto& b : bells) b->ring();
    }
};

}  // namespace detail

using detail::ShutdownState;

// --- sender ---

ShutdownSender::ShutdownSender(std::shared_ptr<ShutdownState> state) : state_(std::move(state)) {
    std::lock_guard lk(state_->mu);
    ++state_->senders;
}

ShutdownSender::ShutdownSender(const ShutdownSender& other) : state_(other.state_) {
    // A moved-from sender has no state and adds no count.
    if (!state_) return;
    std::lock_guard lk(state_->mu);
    ++state_->senders;
}

ShutdownSender& ShutdownSender::operator=(const ShutdownSender& other) {
    // The temporary copy adds one sender before the move assignment releases the old one, so the
    // count never falls to zero in between.
    if (this != &other) *this = ShutdownSender(other);
    return *this;
}

ShutdownSender& ShutdownSender::operator=(ShutdownSender&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
    }
    return *this;
}

ShutdownSender::~ShutdownSender() { release(); }

void ShutdownSender::release() noexcept {
    // Taking the state out first means a later call, such as from the destructor, finds nothing to
    // release.
    auto state = std::move(state_);
    if (!state) return;
    std::vector<std::shared_ptr<ShutdownState::Waiter>> woken;
    std::vector<std::shared_ptr<Doorbell>> bells;
    {
        std::lock_guard lk(state->mu);
        // Only the last sender wakes waiters. They resume with success and then see senders at
        // zero, so changed() returns false.
        if (--state->senders == 0) {
            woken.swap(state->waiters);
            bells = state->bells_locked();
        }
    }
    ShutdownState::wake(std::move(woken));
    ShutdownState::ring(bells);
}

bool ShutdownSender::send(bool value) {
    std::vector<std::shared_ptr<ShutdownState::Waiter>> woken;
    std::vector<std::shared_ptr<Doorbell>> bells;
    {
        std::lock_guard lk(state_->mu);
        if (state_->receivers == 0) return false;
        state_->value = value;
        // The version is bumped even when the value is unchanged, so sending true twice is
        // reported twice.
        ++state_->version;
        woken.swap(state_->waiters);
        bells = state_->bells_locked();
    }
    ShutdownState::wake(std::move(woken));
    ShutdownState::ring(bells);
    return true;
}

// --- receiver ---

void ShutdownReceiver::ring_on_change(const std::shared_ptr<Doorbell>& bell) {
    std::lock_guard lk(state_->mu);
    // Pruning on each registration keeps the list from growing with dead bells.
    std::erase_if(state_->bells, [](const auto& b) { return b.expired(); });
    state_->bells.push_back(bell);
}

ShutdownReceiver::ShutdownReceiver(std::shared_ptr<ShutdownState> state) : state_(std::move(state)) {
    std::lock_guard lk(state_->mu);
    ++state_->receivers;
    // A new receiver starts at the current version, so sends made before it existed are not
    // reported.
    seen_ = state_->version;
}

ShutdownReceiver::ShutdownReceiver(const ShutdownReceiver& other) : state_(other.state_), seen_(other.seen_) {
    if (!state_) return;
    std::lock_guard lk(state_->mu);
    ++state_->receivers;
}

ShutdownReceiver& ShutdownReceiver::operator=(const ShutdownReceiver& other) {
    if (this != &other) *this = ShutdownReceiver(other);
    return *this;
}

ShutdownReceiver& ShutdownReceiver::operator=(ShutdownReceiver&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
        seen_ = other.seen_;
    }
    return *this;
}

ShutdownReceiver::~ShutdownReceiver() { release(); }

void ShutdownReceiver::release() noexcept {
    auto state = std::move(state_);
    if (!state) return;
    std::lock_guard lk(state->mu);
    // Wakes nothing: with no receivers left, the next send simply returns false.
    --state->receivers;
}

bool ShutdownReceiver::borrow() const {
    std::lock_guard lk(state_->mu);
    return state_->value;
}

bool ShutdownReceiver::has_changed() const {
    std::lock_guard lk(state_->mu);
    // Once the senders are gone this stays true; mark_seen cannot clear it.
    return state_->version > seen_ || state_->senders == 0;
}

void ShutdownReceiver::mark_seen() {
    std::lock_guard lk(state_->mu);
    seen_ = state_->version;
}

namespace {

// Suspends until the channel moves past `seen` or loses its last sender.
asio::awaitable<void> park(const std::shared_ptr<ShutdownState>& state, std::uint64_t seen) {
    using Waiter = ShutdownState::Waiter;
    return asio::async_initiate<const asio::use_awaitable_t<>&, Waiter::Signature>(
        [state, seen](auto handler) {
            auto waiter = Waiter::create(std::move(handler));
            waiter->on_cancel([weak_state = std::weak_ptr<ShutdownState>(state), weak = std::weak_ptr<Waiter>(waiter)] {
                auto s = weak_state.lock();
                auto w = weak.lock();
                if (!s || !w) return;
                {
                    std::lock_guard lk(s->mu);
                    auto it = std::find(s->waiters.begin(), s->waiters.end(), w);
                    if (it == s->waiters.end()) return;  // already woken
                    s->waiters.erase(it);
                }
                w->complete(asio::error::operation_aborted);
            });
            std::unique_lock lk(state->mu);
            // Checks again under the mutex, because a send between changed()'s check and this
            // point would otherwise never wake the waiter.
            if (state->version > seen || state->senders == 0) {
                lk.unlock();
                waiter->complete({});
                return;
            }
            state->waiters.push_back(std::move(waiter));
        },
        asio::use_awaitable);
}

}  // namespace

asio::awaitable<bool> ShutdownReceiver::changed() {
    std::optional<bool> result;
    while (!result) {
        {
            std::lock_guard lk(state_->mu);
            // The version is checked first, so a last send made before the final sender left is
            // still reported as true before false.
            if (state_->version > seen_) {
                seen_ = state_->version;
                result = true;
            } else if (state_->senders == 0) {
                result = false;
            }
        }
        // park does not say which condition woke it, so the loop checks again. A cancel throws out
        // of park instead.
        if (!result) co_await park(state_, seen_);
    }
    co_return *result;
}

std::pair<ShutdownSender, ShutdownReceiver> make_shutdown_channel() {
    auto state = std::make_shared<ShutdownState>();
    // Both ends are built from the same state, leaving one sender and one receiver counted.
    return {ShutdownSender(state), ShutdownReceiver(state)};
}

// --- periodic wait ---

asio::awaitable<WaitOutcome> wait_shutdown_or_sleep(ShutdownReceiver& receiver,
                                                    std::chrono::steady_clock::duration period) {
    // A change already there wins without waiting.
    bool shutdown = receiver.has_changed();
    if (!shutdown) {
        const auto reported = co_await with_timeout(receiver.changed(), period);
        // When the period ended, a change that arrived meanwhile still goes first.
        shutdown = reported.has_value() || receiver.has_changed();
    }
    // Also marks the version seen when the wake came from the senders ending; a later has_changed
    // stays true in that case.
    if (shutdown) receiver.mark_seen();
    co_return shutdown ? WaitOutcome::Shutdown : WaitOutcome::Elapsed;
}

}  // namespace zelkor::utils
