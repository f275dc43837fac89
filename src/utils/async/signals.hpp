#pragma once
// SIGTERM and SIGINT as a stream of arrivals on the runtime, and the task that turns them into
// the shutdown request: the first asks for a graceful stop, any later one exits at once.

#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>

#include "utils/async/shutdown.hpp"
#include "utils/error.hpp"

namespace zelkor::utils {

namespace asio = boost::asio;

class SignalStreams {
public:
    explicit SignalStreams(const asio::any_io_executor& executor);

    // Installs the handler of SIGTERM, then that of SIGINT; the system's error when either fails.
    Status install();

    // The next arrival of either signal; gives the signal number. Arrivals queue up between waits.
    asio::awaitable<int> wait_for_signal();

private:
    std::unique_ptr<asio::signal_set> set_;  // held by pointer so the streams can move into a task
};

// How the second signal ends the process; std::_Exit(1) unless a test injects its own.
using ForceExit = std::function<void()>;

// Runs until the process ends (or, with an injected exit that returns, until the second signal).
asio::awaitable<void> watch_signals(SignalStreams signals, ShutdownSender shutdown_tx, ForceExit force_exit = {});

}  // namespace zelkor::utils
