#pragma once
// The daemon's one asynchronous main function and the process entry around it.

#include <boost/asio/awaitable.hpp>

#include "utils/async/runtime.hpp"
#include "utils/error.hpp"

namespace zelkor::daemon {

inline constexpr const char* kBanner = "Zelkor edge daemon, version 0.1.0-develop (rev e1c82b2)";

// Start-up, the connection loop and the stop. Returns an error only from the start-up steps that
// end start-up; once the daemon serves it returns success.
boost::asio::awaitable<Status> run_daemon(utils::Runtime& runtime, int argc, const char* const* argv);

// Builds the runtime, runs run_daemon on it and gives the process exit code (writing the error
// report to standard error on failure).
int main_entry(int argc, const char* const* argv);

}  // namespace zelkor::daemon
