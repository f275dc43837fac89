#pragma once
// The one way the daemon runs an external program: an argument vector (never a shell), an empty
// standard input, both output streams captured whole, and a time-out after which the child is
// killed and reaped. Blocks the calling thread; async callers go through run_blocking.

#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "utils/error.hpp"

namespace zelkor::utils {

inline constexpr std::chrono::seconds kCommandTimeout{30};

struct CommandSpec {
    std::string program;            // absolute path
    std::vector<std::string> args;  // one element per argument
    std::chrono::nanoseconds timeout = kCommandTimeout;
    // When set, the child's whole environment ("NAME=value" each) instead of the daemon's own.
    std::optional<std::vector<std::string>> environment = std::nullopt;
};

struct CommandOutput {
    std::string stdout_text;  // decoded as UTF-8, invalid sequences replaced by U+FFFD
    std::string stderr_text;
    std::int32_t code = 0;  // exit status, -1 when ended by a signal
};

struct CommandError {
    enum class Kind { Spawn, Timeout, NonZero };
    Kind kind = Kind::Spawn;
    std::string program;
    std::string args;         // the arguments joined by single blanks
    int source_errno = 0;     // Spawn
    std::uint64_t secs = 0;   // Timeout
    std::int32_t code = 0;    // NonZero
    std::string stderr_text;  // NonZero
};

// "Failed to execute {} {}: {}", "Command {} {} timed out after {}s", "{} {} failed (code {}): {}".
std::string display_command_error(const CommandError& err);
// The same without the command line: "failed to execute: {}", "timed out after {}s", "failed (code {}): {}".
std::string command_error_summary(const CommandError& err);
// Variant name and fields by name, for debug logs.
std::string debug_command_error(const CommandError& err);
// The display text as an Error; a Spawn error keeps its system error as the cause.
Error to_error(const CommandError& err);

tl::expected<CommandOutput, CommandError> run_command_output(const CommandSpec& spec);
tl::expected<std::string, CommandError> run_command(const CommandSpec& spec);

// The commands this process runs (run_command, run_command_output) from the making of the watch
// on: those running then and every one started since, ended or not. A service's launcher is one
// until it has daemonised and ended: a look at the process table that lists it may be read only
// after it has ended, and still knows it for a command of the daemon's.
class CommandWatch {
public:
    CommandWatch();
    ~CommandWatch();
    CommandWatch(const CommandWatch&) = delete;
    CommandWatch& operator=(const CommandWatch&) = delete;

    // Their process ids, in ascending order.
    std::vector<std::int32_t> pids() const;

private:
    friend void watch_command(std::int32_t pid);
    std::vector<std::int32_t> pids_;  // guarded by the runner's lock
};

// The open-file limit the daemon was given, before it raised its own: every later command starts
// with it, not with the daemon's (haproxy sizes its connection table from it).
void keep_open_file_limit_for_commands(const rlimit& limit);

// The process is stopping: commands may run until `window` from now, no longer. The commands
// running now are ended, each with its whole process group (SIGKILL), so that the blocking jobs
// waiting for them return at once and what was cut starts putting things back; gives how many
// there were. A command started later runs at most up to the end of the window, where it is
// killed; one started after that end is refused (a Spawn error, "Operation canceled"). A killed
// command ends as killed by a signal. A second call never moves the end later.
std::size_t begin_stop(std::chrono::nanoseconds window);
// The end of the stop window, once a stop has begun.
std::optional<std::chrono::steady_clock::time_point> stop_deadline();
// The process is stopping now: ends the commands running now and refuses every later one (a
// Spawn error), so nothing the daemon started outlives it and no job starts a new one meanwhile.
void refuse_commands();

}  // namespace zelkor::utils
