/*
 * Wraps one asio signal_set holding SIGTERM and SIGINT, and runs the watcher task that counts
 * arrivals. The first arrival sends true on the shutdown channel; the next one ends the process.
 */
#include "utils/async/signals.hpp"

#include <csignal>
#include <cstdlib>

#include <boost/asio/use_awaitable.hpp>

#include "utils/log.hpp"

namespace zelkor::utils {

SignalStreams::SignalStreams(const asio::any_io_executor& executor)
    : set_(std::make_unique<asio::signal_set>(executor)) {}

Status SignalStreams::install() {
    for (int sig : {SIGTERM, SIGINT}) {
        boost::system::error_code ec;
        set_->add(sig, ec);
        // Stops at the first failure, leaving SIGTERM added if only SIGINT failed.
        if (ec) return fail(errno_text(ec.value()));
    }
    return {};
}

// One set carries both signals, so neither can starve the other: whichever is pending is taken.
asio::awaitable<int> SignalStreams::wait_for_signal() { co_return co_await set_->async_wait(asio::use_awaitable); }

asio::awaitable<void> watch_signals(SignalStreams signals, ShutdownSender shutdown_tx, ForceExit force_exit) {
    unsigned received = 0;
    for (;;) {
        co_await signals.wait_for_signal();
        // The post-increment makes only the first arrival see zero.
        if (received++ == 0) {
            log::info(log::kDaemon, "Received shutdown signal, graceful shutdown");
            // A false result (no receivers left) does not change the flow.
            shutdown_tx.send(true);
            continue;
        }
        log::warn(log::kDaemon, "Received second signal, forcing immediate exit");
        if (force_exit) {
            force_exit();
            // Returns so that an injected exit which returns ends the loop instead of falling
            // through to std::_Exit.
            co_return;
        }
        std::_Exit(1);
    }
}

}  // namespace zelkor::utils
