#pragma once
// The one way the daemon runs an external program: an argument vector (never a shell), an empty
// standard input, both output streams captured whole up to a bound, the C locale (LC_ALL=C,
// whatever the daemon's), and a time-out after which the child is killed and reaped. The command
// ends with its process group: once the program has exited, what it left in its group is ended
// (SIGKILL) and the call returns, waiting at most a moment for a process that still holds the
// output pipes; a service that has made a session of its own (a daemonised master) is no part of
// it. Blocks the calling thread; async callers go through run_blocking.

#include <sys/resource.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "utils/command_bounds.hpp"
#include "utils/error.hpp"

namespace zelkor::utils {

inline constexpr std::chrono::seconds kCommandTimeout{30};

// Takes a program's standard output as it is read, piece by piece, decoded as UTF-8 (each
// ill-formed sequence replaced by U+FFFD; a piece ends where a sequence may end). A listing read
// through one is never held whole: what it costs is what the consumer keeps of it. A consumer may
// have taken pieces of a command that then fails; the caller drops what it kept then.
using OutputSink = std::function<void(std::string_view piece)>;

struct CommandSpec {
    std::string program;            // absolute path
    std::vector<std::string> args;  // one element per argument
    std::chrono::nanoseconds timeout = kCommandTimeout;
    // When set, the child's whole environment ("NAME=value" each) instead of the daemon's own;
    // LC_ALL=C either way.
    std::optional<std::vector<std::string>> environment = std::nullopt;
    // The most the program may write on its two streams together: what its largest real output
    // can be (utils/command_bounds.hpp). A program that writes more is ended, with its process group, and reaped, as on a
    // time-out (an OutputLimit error).
    std::size_t output_max = kCommandOutputMax;
    // When set, the standard output goes to it as it is read, and stdout_text stays empty.
    OutputSink stdout_sink = nullptr;
};

struct CommandOutput {
    std::string stdout_text;  // decoded as UTF-8, invalid sequences replaced by U+FFFD
    std::string stderr_text;
    std::int32_t code = 0;  // exit status, -1 when ended by a signal
};

// Cuts what an OutputSink takes into items, each ended by one of `ends` (a line feed; blanks too
// for a list of words), and hands each whole item, without its end, to `item`; empty items are
// skipped when `skip_empty`. It holds the unended item alone. finish() hands the last, unended one.
class OutputItems {
public:
    OutputItems(std::string_view ends, std::function<void(std::string_view item)> item, bool skip_empty = false);
    void feed(std::string_view piece);
    void finish();
    // A sink that feeds this (which must outlive the sink's use).
    OutputSink sink();

private:
    // Where the first end in `piece` is (npos: none).
    std::size_t find_end(std::string_view piece) const;

    std::string ends_;
    // Whether a byte is one of `ends_`: the search runs once per byte of the output.
    std::array<bool, 256> is_end_{};
    std::function<void(std::string_view)> item_;
    bool skip_empty_;
    std::string partial_;
};

struct CommandError {
    enum class Kind { Spawn, Timeout, NonZero, OutputLimit };
    Kind kind = Kind::Spawn;
    std::string program;
    std::string args;              // the arguments joined by single blanks
    int source_errno = 0;          // Spawn
    std::uint64_t secs = 0;        // Timeout
    std::int32_t code = 0;         // NonZero
    std::string stderr_text;       // NonZero
    std::uint64_t output_max = 0;  // OutputLimit: the bound the program wrote past
};

// "Failed to execute {} {}: {}", "Command {} {} timed out after {}s", "{} {} failed (code {}): {}",
// "Command {} {} wrote more than {} bytes of output".
std::string display_command_error(const CommandError& err);
// The same without the command line: "failed to execute: {}", "timed out after {}s", "failed (code {}): {}",
// "wrote more than {} bytes of output".
std::string command_error_summary(const CommandError& err);
// Variant name and fields by name, for debug logs.
std::string debug_command_error(const CommandError& err);
// The display text as an Error; a Spawn error keeps its system error as the cause.
Error to_error(const CommandError& err);
// The command was ended before it finished (its time-out, its output bound, a signal such as a
// stop sends): it may have done some or all of its work.
bool cut_short(const CommandError& err);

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

// Work that puts the previous state back (after a failed step, or one a stop cut short), on this
// thread for as long as the value lives; values nest. The drain's end (begin_stop) ends forward
// work, not this: the commands it runs then go on, and like every command they run at most to the
// end of the stop window, whenever they started. A put-back that starts just before the drain ends
// gets the window as one that starts just after it does.
class PuttingBack {
public:
    PuttingBack();
    ~PuttingBack();
    PuttingBack(const PuttingBack&) = delete;
    PuttingBack& operator=(const PuttingBack&) = delete;
};

// What begin_stop found running.
struct StopBegun {
    std::size_t ended = 0;         // commands of forward work, ended
    std::size_t putting_back = 0;  // commands of a put-back, left to run within the window
};

// The process is stopping: commands may run until `window` from now, no longer. The commands of
// forward work running now are ended, each with its whole process group (SIGKILL), so that the
// blocking jobs waiting for them return at once and what was cut starts putting things back; those
// of a put-back (PuttingBack) go on. A command started later runs at most up to the end of the
// window, where it is killed; one started after that end is refused (a Spawn error, "Operation
// canceled"), and so is a signal (signal_service). A killed command ends as killed by a signal. A
// second call never moves the end later.
StopBegun begin_stop(std::chrono::nanoseconds window);
// The end of the stop window, once a stop has begun.
std::optional<std::chrono::steady_clock::time_point> stop_deadline();
// When the stop began (begin_stop or refuse_commands, whichever came first): forward work is over
// from then on.
std::optional<std::chrono::steady_clock::time_point> stop_begun();
// The process is stopping now: ends the commands running now, put-backs' included, and refuses
// every later command and signal, so nothing the daemon started outlives it and no job reaches the
// host meanwhile. The refusal is taken under the lock that every start and every signal takes:
// once this returns, nothing starts and nothing is signalled.
void refuse_commands();

// Sends `sig` to a service's process `pid` (through `pidfd` where one is given and the system has
// them, so that the signal reaches the process the caller looked at). Refused once the stop window
// has ended, as a command is: gives ECANCELED then and sends nothing; a pid below 1 (a process
// group to kill(), the kernel in FreeBSD's table) gives ESRCH and sends nothing; otherwise 0 or
// the errno of the call.
int signal_service(std::int32_t pid, int sig, int pidfd = -1);

}  // namespace zelkor::utils
