#pragma once
// Pid files and process probes through /bin/kill and /bin/ps.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "utils/command_runner.hpp"
#include "utils/error.hpp"

namespace zelkor::service {

inline constexpr const char* kKillPath = "/bin/kill";
inline constexpr const char* kPsPath = "/bin/ps";

// What a service's program may write when it checks or starts a configuration
// (utils/command_bounds.hpp).
using utils::kServiceOutputMax;

// A command of a service's own program (haproxy, nginx, dnsmasq, dhcpd: a check, a start, nginx -s),
// read up to the services' bound.
utils::CommandSpec service_command(std::string program, std::vector<std::string> args);

// The programs the probes run; tests put stand-ins here.
struct ProbePrograms {
    std::string kill = kKillPath;
    std::string ps = kPsPath;
    // Where the process file system is read (Linux: the mount namespace of a process).
    std::string proc = "/proc";
    // Whether a process lives, where a test's stand-ins make up a world of their own, all of it
    // in the daemon's view of the files; empty: the kernel says (kernel_says_alive, and on Linux
    // what `proc` shows of it).
    std::function<bool(std::int32_t)> alive = nullptr;
};

// The trimmed content of the file as a signed 32-bit decimal number (optional sign), or nothing.
std::optional<std::int32_t> read_pid_file(const std::string& path);
// Before a service the daemon starts is told to write `path`: anything there but a regular file
// (a link the service would write through, a fifo it would wait on) is removed, with a warning.
// The error says why the service could not write its pid file there all the same: a directory
// stands there, what is there cannot be removed or examined, or the file's directory is missing.
// Called before a running service is stopped for a restart, it keeps that service running.
Status clear_pid_file_path(const std::string& path);
// The file holds a pid; the process itself is not probed.
bool pid_file_present(const std::string& path);
// A probe that cannot run, or is killed before it answers, counts the process as alive.
bool pid_alive(std::int32_t pid, const ProbePrograms& programs, const utils::CommandRunner& runner);
// The pid of the pid file when that process is alive and its command line may be one of `program`
// (CommandMatch::may_run_program; any command line when `program` is empty); when ps cannot run,
// is killed before it answers or prints no command line, the pid is taken on trust. For what only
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

// One line of the process list: "ps -A -ww -o pid= -o ppid= -o sid= -o command=".
struct ProcessEntry {
    std::int32_t pid = 0;
    std::int32_t ppid = 0;
    std::int32_t sid = 0;  // its session; 0 in a listing of the ids alone
    std::string command;
};

// What a listing of the process table shows of each process: its pid, its parent's and its
// session, and its command line; or only the pid and the parent's ("-A -o pid= -o ppid=", the
// sessions 0 and the commands left empty).
enum class ProcessColumns { WithCommands, IdsOnly };

// A listing read whole: every line is one process (a line feed ends each, the last one too), or
// the error names the first line that is not. A listing that does not read whole is no table:
// what it leaves out is not known not to run.
tl::expected<std::vector<ProcessEntry>, std::string> parse_process_list(
    std::string_view listing, ProcessColumns columns = ProcessColumns::WithCommands);

// The daemon's own pid as ps shows it. On Linux that of the /proc ps reads (`programs.proc`), which
// numbers the processes of the namespace it was mounted for, not always the daemon's own
// (getpid()); getpid() where that cannot be read, and elsewhere.
std::int32_t pid_as_listed(const ProbePrograms& programs = {});

// The host's process table, listed by `programs.ps` run through `runner` (the seam tests replace).
// A table is believed only whole: every line reads as a process, the daemon's own process is
// among them, so is the ps the runner started for it (a child of the daemon) when the runner
// started one, and so is every process of `known` (the pid a pid file names, a master the daemon
// started) that lives before the listing and after it (ProbePrograms::alive). Otherwise,
// and when ps cannot run or fails, the error says why: nothing is known then, as for a ps that
// cannot run.
//
// The listing is read as ps prints it, and only the processes `keep` keeps are held (all of them
// when none is given): the checks above see every line all the same, so a table of any size costs
// what its caller needs of it.
using ProcessFilter = std::function<bool(const ProcessEntry&)>;
tl::expected<std::vector<ProcessEntry>, std::string> read_process_table(
    const utils::CommandRunner& runner, const ProbePrograms& programs,
    ProcessColumns columns = ProcessColumns::WithCommands, const std::vector<std::int32_t>& known = {},
    const ProcessFilter& keep = nullptr);
// read_process_table handing each process to `take` as it is read, none of them kept. Only an
// answer without an error tells: what `take` got of a listing that fails tells nothing.
tl::expected<void, std::string> visit_process_table(const utils::CommandRunner& runner, const ProbePrograms& programs,
                                                    ProcessColumns columns, const std::vector<std::int32_t>& known,
                                                    const std::function<void(ProcessEntry&&)>& take);

// Whether the kernel says `pid` lives (kill(pid, 0); EPERM: it lives, but is not the daemon's to
// signal). A process that ended but is not reaped yet still lives here, as a table still lists it.
bool kernel_says_alive(std::int32_t pid);

// What a command line shows of a service's program and configuration file, each word compared
// whole and byte for byte: the one reading of a command line that every lookup of a service
// uses. Each lookup asks what it may trust: a process is the daemon's own service only when
// own(); the others only read, or tell a master of the program between two command lines.
struct CommandMatch {
    bool program_itself = false;  // the process is the program: its first word is the program,
                                  // or the system shows only the program's name in brackets (no
                                  // command line readable)
    bool program_word = false;  // the program is one of its words
    bool program_name = false;  // its first word (less a trailing ':') has the program's file name
                                // ("nginx: master process ...", another path to the program)
    bool config_word = false;   // the configuration file is one of its words

    // The daemon's own service: the program and the daemon's file, each as a whole word (a staged
    // "{config}.tmp" or an operator's own file does not count).
    bool own() const { return program_word && config_word; }
    // The program runs, whatever its arguments.
    bool runs_program() const { return program_itself; }
    // It may be one of the program, on whatever file.
    bool may_run_program() const { return program_itself || program_word || program_name; }
};
CommandMatch match_command(std::string_view command, std::string_view program, std::string_view config = {});

// What the lookup of the daemon's own process of a service tells: the pid of the one that runs,
// or none; the error says what could not be told (the process table could not be read, or a
// process on the daemon's file could not be placed in the daemon's view of the files). Nothing is
// ever signalled on an error: unknown is not a guess.
using OwnPid = tl::expected<std::optional<std::int32_t>, std::string>;

// Whether the daemon's own service ran when a deploy looked, before the deploy changed what it
// runs: yes (the master that served), no, or cannot tell (the lookup's error says why). A deploy's
// put-back goes by it: a master that served is returned to the previous files, and when nothing
// tells, only the files go back and no process is touched.
class RanBefore {
public:
    // Not looked yet: cannot tell.
    RanBefore() = default;
    explicit RanBefore(OwnPid found) : found_(std::move(found)) {}

    bool known() const { return found_.has_value(); }
    bool yes() const { return known() && found_->has_value(); }
    bool no() const { return known() && !found_->has_value(); }
    // The master that served; none when none did or nothing tells.
    std::optional<std::int32_t> master() const { return known() ? *found_ : std::nullopt; }
    // Why nothing tells; empty when the lookup told.
    const std::string& why_unknown() const { return known() ? kNone : found_.error(); }

private:
    static inline const std::string kNone;
    OwnPid found_ = tl::unexpected(std::string());
};

// The daemon's own running process of `service`: the pid file's process when it is the daemon's
// own; otherwise the one found in the process list (the first whose parent is not one of them:
// a master, not its workers). A live process the pid file names that is not the daemon's is never
// chosen and is logged. On Linux, a process of another mount namespace names another file by the
// same path and is not the daemon's; one whose namespace cannot be read is not known to be ours.
//
// A launcher is never the service: the process that was started on the daemon's file and is
// still daemonising. That is a command the daemon runs meanwhile (utils::CommandWatch), or
// the parent of a process of the service that left its session (a master daemonises into a
// session of its own, its workers stay in its session) or that has processes of the service
// below it (a master with its workers). While one is listed, only the pid file tells which
// process is the service, once the service has written it; until then nothing is known (the
// error says so).
//
// A table that leaves out a process the kernel says lives, the pid the pid file names or the
// master await_started last gave for the service, tells nothing: the lookup's error says so. A
// thread is no process here: on Linux kill(2) reaches a thread's id, which ps never lists.
//
// A process the listing shows on the daemon's file that has ended by the time it is looked at
// (gone, or a zombie) is no service, whatever its view of the files was: that listing tells
// nothing, and the table is listed again. Only a process the kernel says still lives after its
// view was read (on Linux: its mount namespace, read as the daemon's) is taken. When one ends
// that way at every look, nothing is known (the error says so).
//
// The process table is read through `runner`. Changes nothing on the host: a query may use it.
OwnPid find_own_pid(const OwnService& service, const ProbePrograms& programs = {},
                    const utils::CommandRunner& runner = utils::system_command_runner());
// find_own_pid for a caller that is about to signal or reload the service: when the process found
// is not the one the pid file names, the pid file is written anew with its pid, so that the
// programs that read it (nginx -s, a reload) reach that process.
OwnPid claim_own_pid(const OwnService& service, const ProbePrograms& programs = {},
                     const utils::CommandRunner& runner = utils::system_command_runner());

// Whether a service's launcher that ended with `launch` may have left a master behind: it ran to
// its end, or it was cut short (timed out, past its output bound, killed by a signal). One that
// could not run, or that exited with an error, left none: haproxy, nginx and dnsmasq open their
// listeners before they daemonise.
bool launch_may_have_left_master(const tl::expected<std::string, utils::CommandError>& launch);

// What a start of a service created, as far as anything tells: nothing (no start, or a launcher
// that left no master: launch_may_have_left_master), the master that wrote the pid file
// (await_started), or a master nothing tells (the launcher ran or was cut short, and no pid file
// named one of its processes). A put-back after a failed start goes by it: it stops only what the
// start created (created()), and never a master that served before the start.
class StartedMaster {
public:
    // Nothing started.
    StartedMaster() = default;

    // Right before the launcher runs: the processes that live then (read_process_table through
    // `runner`), none of which the start creates. A table that cannot be read tells nothing.
    static StartedMaster before_launch(const utils::CommandRunner& runner, const ProbePrograms& programs);
    // The launcher ended with `launch`.
    void launched(const tl::expected<std::string, utils::CommandError>& launch);
    // The start's own master wrote the pid file: `pid`.
    void wrote_pid_file(std::int32_t pid);

    // Whether `found`, the daemon's master a look found after the start, is one the start created:
    // the master that wrote the pid file when one did; when nothing tells the start's own, any
    // master that did not run before the launcher (all of them when that was not listed); none
    // when the start left no master.
    bool created(std::int32_t found) const;

private:
    enum class Kind { Nothing, Unknown, Master };
    Kind kind_ = Kind::Nothing;
    std::int32_t master_ = 0;
    std::optional<std::vector<std::int32_t>> before_;  // sorted
};

// How long a service the daemon has just started may take to write its pid file.
inline constexpr std::chrono::seconds kPidFileWait{10};

// For the daemon right after it started `service` (its start command has returned; the
// service daemonises itself): the service is the process that wrote the pid file, never the
// launcher that may still be listed. Waits until the pid file names a process of the daemon's
// own that is no launcher, and gives it (kept as the master the daemon started last for that pid
// file, which later lookups ask the kernel about); none when no process runs on the daemon's file
// at all (the service has ended). The error says what could not be told: the process table could
// not be read, or the pid file named none of the service's processes within `wait` (the stop
// window when that ends first). The pid file is looked at in short, growing steps; nothing is
// written.
OwnPid await_started(const OwnService& service, const ProbePrograms& programs = {},
                     const utils::CommandRunner& runner = utils::system_command_runner(),
                     std::chrono::milliseconds wait = kPidFileWait);

// Removes the service's pid file unless it may be the pid file of a live process of the program
// (an operator's service on another file writes the same path): that one stays, and so does any
// while the process table cannot be read. A file that names no live process of the program that
// sees the daemon's files (one ended, a pid taken again by another program or by the program on
// another machine's mount namespace, no pid at all) goes. True when it removed one.
bool remove_stale_pid_file(const OwnService& service, const ProbePrograms& programs,
                           const utils::CommandRunner& runner);

// Sends SIGTERM to `pid` and waits until that process has ended, at most `limit`; true once it is
// gone. The end is an event (a pidfd) where the system has one, so nothing sleeps in between:
// the process ends and the caller goes on at once, a zombie nobody reaped yet counting as ended.
// Elsewhere kill(pid, 0) is probed in short, growing steps.
bool terminate_and_wait(std::int32_t pid, std::chrono::milliseconds limit);

}  // namespace zelkor::service
