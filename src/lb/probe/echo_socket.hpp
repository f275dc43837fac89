#pragma once
// The raw ICMP socket the echo probes share: one per address family and execution context, held
// by every probe running at the time and closed with the last of them. A raw socket receives every
// ICMP packet of the host: with a socket per probe, each reply would be read once by every probe
// running (N probes, N² receives) and a round would hold a descriptor per member. Here one reading
// task hands each echo reply to the probe waiting for its identifier.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "lb/model/ip_address.hpp"

namespace zelkor::lb {

namespace asio = boost::asio;

// The sequence number of every probe's echo request.
inline constexpr std::uint16_t kEchoSequence = 1;

class EchoSocket {
public:
    // One probe's wait. The reading task wakes the probe by cancelling its timer on the probe's
    // own executor (a strand), which the timer is never touched outside of.
    struct Wait {
        IpAddress address;
        std::uint16_t identifier = 0;
        asio::any_io_executor executor;
        std::shared_ptr<asio::steady_timer> timer;
        bool replied = false;              // under the socket's lock
        std::optional<std::string> error;  // the reading ended with this receive error

        void wake() const {
            asio::post(executor, [timer = timer] { timer->cancel(); });
        }
    };

    struct OpenFailure {
        std::string_view step;
        std::string error;
    };

    // The family's socket on `ex`'s context, opened when no probe there holds one.
    static std::variant<std::shared_ptr<EchoSocket>, OpenFailure> acquire(const asio::any_io_executor& ex, bool v6);

    ~EchoSocket();

    int fd() const;

    // Registers the wait before the request goes out, so that no reply can pass unseen.
    std::shared_ptr<Wait> expect(const IpAddress& address, std::uint16_t identifier, asio::any_io_executor executor,
                                 std::shared_ptr<asio::steady_timer> timer);

    void forget(const std::shared_ptr<Wait>& wait);

    // Whether the wait has its answer: a reply (true) or the receive error that ended the reading.
    std::optional<bool> answered(const Wait& wait);

    std::string error_of(const Wait& wait);

private:
    struct Core;

    explicit EchoSocket(std::shared_ptr<Core> core) : core_(std::move(core)) {}

    static std::variant<std::shared_ptr<EchoSocket>, OpenFailure> open(const asio::any_io_executor& ex, bool v6);
    static asio::awaitable<void> read_replies(std::shared_ptr<Core> core);

    std::shared_ptr<Core> core_;
};

}  // namespace zelkor::lb
