#pragma once
// The daemon's one asynchronous main function and the process entry around it.

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "utils/async/runtime.hpp"
#include "utils/error.hpp"

namespace zelkor::daemon {

inline constexpr const char* kBanner = "Zelkor edge daemon, version 0.1.0-develop (rev e1c82b2)";

// Start-up, the connection loop and the stop. Returns an error only from the start-up steps that
// end start-up; once the daemon serves it returns success.
boost::asio::awaitable<Status> run_daemon(utils::Runtime& runtime, int argc, const char* const* argv);

// The end of a stop, once no command runs or starts any more: the blocking jobs still running on
// `runtime` get up to `limit` to return (file work alone is left to them), then "Daemon has
// stopped" is logged. Jobs left past the limit get a warning that says how many; then every
// command and signal is refused to them, and the line is the log's last: nothing they log
// afterwards is written.
boost::asio::awaitable<void> finish_stop(utils::Runtime& runtime, std::chrono::steady_clock::duration limit);

// Ends `runtime` and gives `code` back. A blocking job still running would hold that end (the
// runtime waits for its jobs): the process then ends at once with `code`, its log written out,
// as a kill would end it; what the job was changing is in the records the next start reads.
int end_runtime(std::unique_ptr<utils::Runtime> runtime, int code);

// Builds the runtime, runs run_daemon on it and gives the process exit code (writing the error
// report to standard error on failure).
int main_entry(int argc, const char* const* argv);

}  // namespace zelkor::daemon
