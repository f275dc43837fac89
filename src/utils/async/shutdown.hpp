#pragma once
// The shutdown request: a watch channel of one boolean, initially false. Each receiver remembers
// the last version it has seen; a clone starts from its origin's seen version, so a clone of a
// receiver that never marks anything seen reports every change ever sent. A change and the end
// of every sender are reported alike by the waits.

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace zelkor::utils {

namespace asio = boost::asio;

namespace detail {
struct ShutdownState;
}

class ShutdownReceiver;
class Doorbell;

class ShutdownSender {
public:
    ShutdownSender(const ShutdownSender& other);
    ShutdownSender(ShutdownSender&& other) noexcept = default;
    ShutdownSender& operator=(const ShutdownSender& other);
    ShutdownSender& operator=(ShutdownSender&& other) noexcept;
    ~ShutdownSender();

    // Stores the value as a new version and wakes every waiting receiver. Gives false, storing
    // nothing, when no receiver is left.
    bool send(bool value);

private:
    friend std::pair<ShutdownSender, ShutdownReceiver> make_shutdown_channel();
    explicit ShutdownSender(std::shared_ptr<detail::ShutdownState> state);
    void release() noexcept;

    std::shared_ptr<detail::ShutdownState> state_;
};

class ShutdownReceiver {
public:
    ShutdownReceiver(const ShutdownReceiver& other);
    ShutdownReceiver(ShutdownReceiver&& other) noexcept = default;
    ShutdownReceiver& operator=(const ShutdownReceiver& other);
    ShutdownReceiver& operator=(ShutdownReceiver&& other) noexcept;
    ~ShutdownReceiver();

    // The current value; reading it marks nothing seen.
    bool borrow() const;
    bool value() const { return borrow(); }

    // A version newer than the seen one exists, or every sender is gone.
    bool has_changed() const;
    void mark_seen();

    // Waits until has_changed(). True: a newer value, now marked seen. False: every sender is gone.
    asio::awaitable<bool> changed();

    // Rings `bell` at every later send and when the last sender goes, for as long as the bell
    // lives; for a loop that waits on several sources at once.
    void ring_on_change(const std::shared_ptr<Doorbell>& bell);

private:
    friend std::pair<ShutdownSender, ShutdownReceiver> make_shutdown_channel();
    explicit ShutdownReceiver(std::shared_ptr<detail::ShutdownState> state);
    void release() noexcept;

    std::shared_ptr<detail::ShutdownState> state_;
    std::uint64_t seen_ = 0;
};

std::pair<ShutdownSender, ShutdownReceiver> make_shutdown_channel();

enum class WaitOutcome { Shutdown, Elapsed };

// The wait of every periodic loop: ends with Shutdown when the receiver reports a change (marking
// it seen) or with Elapsed after `period`, whichever comes first; when both are ready, Shutdown.
asio::awaitable<WaitOutcome> wait_shutdown_or_sleep(ShutdownReceiver& receiver,
                                                    std::chrono::steady_clock::duration period);

}  // namespace zelkor::utils
