#pragma once
// Pid files and process probes through /bin/kill and /bin/ps.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "utils/command_runner.hpp"

namespace zelkor::service {

inline constexpr const char* kKillPath = "/bin/kill";
inline constexpr const char* kPsPath = "/bin/ps";

// The programs the probes run; tests put stand-ins here.
struct ProbePrograms {
    std::string kill = kKillPath;
    std::string ps = kPsPath;
    // Where the process file system is read (Linux: the mount namespace of a process).
    std::string proc = "/proc";
};

// The trimmed content of the file as a signed 32-bit decimal number (optional sign), or nothing.
std::optional<std::int32_t> read_pid_file(const std::string& path);
// Before a service the daemon starts is told to write `path`: anything there but a regular file
// (a link the service would write through, a fifo it would wait on) is removed, with a warning.
void clear_pid_file_path(const std::string& path);
// The file holds a pid; the process itself is not probed.
bool pid_file_present(const std::string& path);
// A probe that cannot run, or is killed before it answers, counts the process as alive.
bool pid_alive(std::int32_t pid, const ProbePrograms& programs, const utils::CommandRunner& runner);
// The pid of the pid file when that process is alive and its command line contains `program`;
// when ps cannot run or is killed before it answers, the pid is taken on trust. For what only
// reads (a status): what is signalled is found by find_own_pid alone.
std::optional<std::int32_t> find_running_pid(const std::string& pid_file, const std::string& program,
                                             const ProbePrograms& programs, const utils::CommandRunner& runner);

// A service the daemon runs: its program, the configuration file the daemon starts it on, and
// the pid file it writes. A process is the daemon's own only when its command line names both
// the program and that file; the pid file is a hint, never proof (the same path may be the pid
// file of a service an operator runs, and a pid file may outlive its process or be damaged).
struct OwnService {
    std::string program;
    std::string config;
    std::string pid_file;
};

// One line of the process list: "ps -A -ww -o pid= -o ppid= -o command=".
struct ProcessEntry {
    std::int32_t pid = 0;
    std::int32_t ppid = 0;
    std::string command;
};
// The lines of that listing that read as one; others are passed over.
std::vector<ProcessEntry> parse_process_list(std::string_view listing);

// What a listing of the process table shows of each process: its pid and its parent's, and its
// command line unless only the ids are wanted ("-A -o pid= -o ppid=", the commands left empty).
enum class ProcessColumns { WithCommands, IdsOnly };

// The host's process table, listed by `ps` run through `runner` (the seam tests replace); the
// error of ps when it cannot run or fails.
tl::expected<std::vector<ProcessEntry>, utils::CommandError> read_process_table(
    const utils::CommandRunner& runner, const std::string& ps, ProcessColumns columns = ProcessColumns::WithCommands);

// The command line names the program and the configuration file, each as a whole word (a
// staged "{config}.tmp" or an operator's own file does not count).
bool names_own_service(std::string_view command, const OwnService& service);

// What the lookup of the daemon's own process of a service tells: the pid of the one that runs,
// or none; the error says what could not be told (the process table could not be read, or a
// process on the daemon's file could not be placed in the daemon's view of the files). Nothing is
// ever signalled on an error: unknown is not a guess.
using OwnPid = tl::expected<std::optional<std::int32_t>, std::string>;

// The daemon's own running process of `service`: the pid file's process when it is the daemon's
// own; otherwise the one found in the process list (the first whose parent is not one of them:
// a master, not its workers). A live process the pid file names that is not the daemon's is never
// chosen and is logged. On Linux, a process of another mount namespace names another file by the
// same path and is not the daemon's; one whose namespace cannot be read is not known to be ours.
// The process table is read through `runner`. Changes nothing on the host: a query may use it.
OwnPid find_own_pid(const OwnService& service, const ProbePrograms& programs = {},
                    const utils::CommandRunner& runner = utils::system_command_runner());
// find_own_pid for a caller that is about to signal or reload the service: when the process found
// is not the one the pid file names, the pid file is written anew with its pid, so that the
// programs that read it (nginx -s, a reload) reach that process.
OwnPid claim_own_pid(const OwnService& service, const ProbePrograms& programs = {},
                     const utils::CommandRunner& runner = utils::system_command_runner());

// Removes the service's pid file unless it may be the pid file of a live process of the program
// (an operator's service on another file writes the same path): that one stays, and so does any
// while the process table cannot be read. A file that names no live process of the program (one
// ended, a pid taken again by another program, no pid at all) goes. True when it removed one.
bool remove_stale_pid_file(const OwnService& service, const ProbePrograms& programs,
                           const utils::CommandRunner& runner);

// Sends SIGTERM to `pid` and waits until that process has ended, at most `limit`; true once it is
// gone. The end is an event (a pidfd) where the system has one, so nothing sleeps in between:
// the process ends and the caller goes on at once, a zombie nobody reaped yet counting as ended.
// Elsewhere kill(pid, 0) is probed in short, growing steps.
bool terminate_and_wait(std::int32_t pid, std::chrono::milliseconds limit);

}  // namespace zelkor::service
