#pragma once
// One wait for several sources: each source rings the bell when it has something, and the waiter
// looks at all of them when it wakes. A ring that finds nobody waiting is kept, so a ring between
// the waiter's last look and its wait is not lost. Cheaper than racing one wait per source, which
// has to cancel and collect the losers on every wake-up.

#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "utils/async/waiter.hpp"

namespace zelkor::utils {

class Doorbell {
public:
    // From any thread.
    void ring();

    // Completes once the bell has rung since the last wait completed (at once if it has).
    // One waiter at a time.
    asio::awaitable<void> wait();

private:
    using Waiter = detail::Waiter<>;

    std::mutex mu_;
    bool rung_ = false;
    std::shared_ptr<Waiter> waiter_;
};

}  // namespace zelkor::utils
