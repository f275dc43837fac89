#include "service/pid.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>
#if defined(__FreeBSD__)
#include <sys/param.h>
#include <sys/sysctl.h>
#include <sys/user.h>  // struct kinfo_proc, SZOMB
#endif

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <map>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "utils/command.hpp"
#include "utils/deadline.hpp"
#include "utils/fd.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"
#include "utils/log_text.hpp"
#include "utils/secret_text.hpp"
#include "utils/text.hpp"

namespace zelkor::service {
namespace {

// How much of a line that is no process an error shows.
constexpr std::size_t kLineShown = 200;

// The most read of a pid file, which holds a number, and of /proc/PID/status, some sixty short
// lines: far more than either ever holds.
constexpr std::size_t kPidFileMax = 4096;
constexpr std::size_t kProcStatusMax = 64u << 10;

// What ps may print (utils/command_bounds.hpp).
using utils::kProcessIdsMax;
using utils::kProcessTableMax;

}  // namespace

utils::CommandSpec service_command(std::string program, std::vector<std::string> args) {
    return utils::CommandSpec{.program = std::move(program), .args = std::move(args), .output_max = kServiceOutputMax};
}

namespace {

utils::CommandSpec probe(const std::string& program, std::vector<std::string> args,
                         std::size_t output_max = utils::kCommandOutputMax) {
    return utils::CommandSpec{.program = program, .args = std::move(args), .output_max = output_max};
}

using Clock = std::chrono::steady_clock;

int millis_left(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1'000'000));
}

// The fallback where no pidfd can be had: kill(pid, 0) in steps of 1 ms growing to 20 ms.
bool signal_and_probe(std::int32_t pid, Clock::time_point deadline) {
    // A stop past its window sends nothing, and nothing is waited for then.
    if (const int err = utils::signal_service(pid, SIGTERM); err == ESRCH) {
        return true;
    } else if (err == ECANCELED) {
        return false;
    }
    int step_ms = 1;
    for (;;) {
        if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(step_ms, std::max(millis_left(deadline), 1))));
        step_ms = std::min(step_ms * 2, 20);
    }
}

// Whether a process a listing showed is still one when it is looked at: it lives, it has ended
// since (gone, or a zombie not reaped yet: it runs on no file, and a signal to it reaches
// nothing), or nothing tells.
enum class Liveness { Lives, Ended, Unknown };

#if defined(__linux__)
// What /proc tells of `pid`, numbered as the ps that reads the same /proc numbers it. A pid that
// is a thread of another process (its thread group is another's) is no process: ps never lists
// one, though kill(2) reaches it and /proc shows it to whoever names it.
Liveness liveness_in_proc(std::int32_t pid, const ProbePrograms& programs) {
    const std::string dir = programs.proc + "/" + std::to_string(pid);
    // Read with plain calls: a stream's buffer throws when the read fails, as it does for a
    // process that ends while its file is read.
    const auto read = utils::read_regular_file(dir + "/status", kProcStatusMax, utils::AtLink::Refuse);
    if (!read || !*read) {
        std::error_code ec;
        return !std::filesystem::exists(dir, ec) && !ec ? Liveness::Ended : Liveness::Unknown;
    }
    std::optional<char> state;
    std::optional<long long> tgid;
    for (std::string_view rest = **read; !rest.empty();) {
        const auto eol = rest.find('\n');
        std::string_view line = rest.substr(0, eol);
        rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view key = line.substr(0, colon);
        std::string_view value = utils::trim(line.substr(colon + 1));
        if (key == "State" && !value.empty()) state = value.front();
        if (key == "Tgid") tgid = utils::parse_signed(utils::take_word(value), 0, INT32_MAX);
    }
    if (!state || !tgid) return Liveness::Unknown;
    if (*state == 'Z' || *state == 'X' || *tgid != pid) return Liveness::Ended;
    return Liveness::Lives;
}
#elif defined(__FreeBSD__)
// What the kernel's process table tells of `pid`: a zombie has ended.
Liveness liveness_in_kernel(std::int32_t pid) {
    int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, pid};
    struct kinfo_proc kp {};
    std::size_t len = sizeof kp;
    if (::sysctl(mib, 4, &kp, &len, nullptr, 0) != 0) return errno == ESRCH ? Liveness::Ended : Liveness::Unknown;
    if (len == 0 || kp.ki_stat == SZOMB) return Liveness::Ended;
    return Liveness::Lives;
}
#endif

// Whether `pid`, shown by a listing, is still a process that lives.
Liveness liveness_of(std::int32_t pid, [[maybe_unused]] const ProbePrograms& programs) {
#if defined(__linux__)
    return liveness_in_proc(pid, programs);
#elif defined(__FreeBSD__)
    return liveness_in_kernel(pid);
#else
    return kernel_says_alive(pid) ? Liveness::Lives : Liveness::Ended;
#endif
}

// How `pid` sees the files the daemon sees. On Linux a process of another mount namespace (a
// container, another test host) may run the same program on a file of the same path that is not
// ours; elsewhere every process shares the daemon's view. A process that has ended since the
// listing sees no file at all: whatever its command line showed, it is no service, and nothing
// sent to its pid reaches it. Its liveness is asked after its namespace was read, so a namespace
// read as the daemon's is that of a process that still lived then.
enum class FileView { Shared, Other, Unknown, Ended };

FileView file_view_of(std::int32_t pid, const ProbePrograms& programs) {
    // The stand-ins' world is all in the daemon's view.
    if (programs.alive) return programs.alive(pid) ? FileView::Shared : FileView::Ended;
#if defined(__linux__)
    std::error_code ec;
    const auto own = std::filesystem::read_symlink(programs.proc + "/self/ns/mnt", ec);
    if (ec) return FileView::Unknown;
    const auto theirs = std::filesystem::read_symlink(programs.proc + "/" + std::to_string(pid) + "/ns/mnt", ec);
#endif
    switch (liveness_of(pid, programs)) {
        case Liveness::Ended: return FileView::Ended;
        case Liveness::Unknown: return FileView::Unknown;
        case Liveness::Lives: break;
    }
#if defined(__linux__)
    if (ec) return FileView::Unknown;
    return theirs == own ? FileView::Shared : FileView::Other;
#else
    return FileView::Shared;
#endif
}

// Whether a whole table must show `pid`: the kernel says it lives, and it is a process (on Linux
// kill(2) reaches a thread too, which ps never lists). On Linux only a process not known to see
// other files than the daemon's counts: one of another mount namespace may be another host to ps.
bool must_be_listed(std::int32_t pid, const ProbePrograms& programs) {
    if (programs.alive) return programs.alive(pid);
    if (!kernel_says_alive(pid)) return false;
    const auto view = file_view_of(pid, programs);
    return view == FileView::Shared || view == FileView::Unknown;
}

// The processes of `known` that a whole table must show. The kernel is asked only where ps numbers
// the processes as it numbers them for the daemon (on Linux the /proc ps reads may be another pid
// namespace's).
std::vector<std::int32_t> living_known(const std::vector<std::int32_t>& known, const ProbePrograms& programs) {
    std::vector<std::int32_t> living;
    if (known.empty()) return living;
    if (!programs.alive && pid_as_listed(programs) != static_cast<std::int32_t>(::getpid())) return living;
    for (const std::int32_t pid : known) {
        if (pid < 1 || std::find(living.begin(), living.end(), pid) != living.end()) continue;
        if (must_be_listed(pid, programs)) living.push_back(pid);
    }
    return living;
}

// The master await_started last gave for each pid file: a table that leaves it out while it lives
// is not believed, even when its pid file is gone or damaged.
std::mutex started_mutex;
std::map<std::string, std::int32_t, std::less<>> started_masters;

void keep_started(const std::string& pid_file, std::int32_t pid) {
    const std::lock_guard lock(started_mutex);
    started_masters[pid_file] = pid;
}

std::optional<std::int32_t> started_last(const std::string& pid_file) {
    const std::lock_guard lock(started_mutex);
    const auto it = started_masters.find(pid_file);
    if (it == started_masters.end()) return std::nullopt;
    return it->second;
}

// The lookup: its answer, whether the pid found is the one the pid file names, whether the
// process table could be read and shows any process on the daemon's file, and what is worth a
// warning.
struct OwnLookup {
    OwnPid pid = std::nullopt;
    bool named = false;
    bool read = false;
    bool listed = false;
    std::vector<std::string> notes;
    // A process on the daemon's file that the listing showed and that had ended when it was
    // looked at: that listing tells nothing of the service (its workers may still be listed, its
    // successor not yet), so the lookup looks again.
    std::optional<std::int32_t> ended;
};

// How often a lookup looks at the process table when a process on the daemon's file ends each
// time between the listing and the look: beyond that, nothing is known.
constexpr int kLooks = 3;

}  // namespace

bool terminate_and_wait(std::int32_t pid, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    if (pid <= 0) return false;
#if defined(SYS_pidfd_open) && defined(SYS_pidfd_send_signal)
    // The pidfd is taken before the signal, so the signal and the wait are for this process even
    // if its id were taken by another one meanwhile.
    utils::Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!pidfd.valid()) {
        if (errno == ESRCH) return true;
        return signal_and_probe(pid, deadline);
    }
    if (const int err = utils::signal_service(pid, SIGTERM, pidfd.get()); err == ESRCH) {
        return true;
    } else if (err == ECANCELED) {
        return false;
    }
    for (;;) {
        pollfd p{pidfd.get(), POLLIN, 0};
        const int r = ::poll(&p, 1, millis_left(deadline));
        if (r == 1) return true;
        if (r == 0) return false;
        if (errno != EINTR) return signal_and_probe(pid, deadline);
    }
#else
    return signal_and_probe(pid, deadline);
#endif
}

std::optional<std::int32_t> read_pid_file(const std::string& path) {
    // The service writes it: not waited on, not followed, and read no further than a pid needs.
    const auto text = utils::read_regular_file(path, kPidFileMax, utils::AtLink::Refuse);
    if (!text) {
        // A fifo or a link there is no pid, and says so.
        log::warn(log::kService, "Failed to read {}: {}", path, text.error().message);
        return std::nullopt;
    }
    if (!*text) return std::nullopt;
    const auto pid = utils::parse_signed(utils::trim(**text), INT32_MIN, INT32_MAX);
    if (!pid) return std::nullopt;
    return static_cast<std::int32_t>(*pid);
}

Status clear_pid_file_path(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        const int err = errno;
        if (err != ENOENT) return fail(fmt::format("Cannot examine the pid file {}: {}", path, errno_text(err)));
        // Nothing there; the service creates the file, in a directory that must be there.
        const std::string dir = std::filesystem::path(path).parent_path().string();
        struct stat dir_st {};
        if (!dir.empty() && (::stat(dir.c_str(), &dir_st) != 0 || !S_ISDIR(dir_st.st_mode))) {
            return fail(fmt::format("The directory of the pid file {} is missing", path));
        }
        return {};
    }
    if (S_ISREG(st.st_mode)) return {};
    // A directory is never removed: what is in it is somebody's.
    if (S_ISDIR(st.st_mode)) return fail(fmt::format("Found a directory at the pid file {}", path));
    if (::unlink(path.c_str()) != 0) {
        const auto text = fmt::format("Failed to remove {} at the pid file {}: {}", utils::own_file_kind(st.st_mode),
                                      path, errno_text(errno));
        log::warn(log::kService, "{}", text);
        return fail(text);
    }
    log::warn(log::kService, "Removed {} at the pid file {}", utils::own_file_kind(st.st_mode), path);
    return {};
}

bool pid_file_present(const std::string& path) { return read_pid_file(path).has_value(); }

bool pid_alive(std::int32_t pid, const ProbePrograms& programs, const utils::CommandRunner& runner) {
    const auto result = runner.run_output(probe(programs.kill, {"-0", std::to_string(pid)}));
    if (!result) {
        log::warn(log::kService, "Failed to probe pid {}: {}", pid, utils::display_command_error(result.error()));
        return true;
    }
    // A probe killed before it answered (the daemon is stopping) tells nothing either.
    return result->code == 0 || result->code == -1;
}

std::optional<std::int32_t> find_running_pid(const std::string& pid_file, const std::string& program,
                                             const ProbePrograms& programs, const utils::CommandRunner& runner) {
    const auto pid = read_pid_file(pid_file);
    if (!pid || *pid <= 0) return std::nullopt;
    if (!pid_alive(*pid, programs, runner)) return std::nullopt;

    const auto result =
        runner.run_output(probe(programs.ps, {"-p", std::to_string(*pid), "-o", "command="}));
    if (!result) {
        log::warn(log::kService, "Failed to identify pid {}: {}", *pid, utils::display_command_error(result.error()));
        return pid;
    }
    if (result->code == -1) return pid;  // killed before it answered: taken on trust, as above
    if (result->code != 0) return std::nullopt;
    // One line, the command line of that process: anything else is no answer, and a probe that
    // does not answer takes the process on trust.
    std::string_view command = result->stdout_text;
    if (command.ends_with('\n')) command.remove_suffix(1);
    if (utils::trim(command).empty() || command.find('\n') != std::string_view::npos) {
        log::warn(log::kService, "Failed to identify pid {}: {} printed no command line of it: {}", *pid, programs.ps,
                  log::quoted(utils::cut_text(result->stdout_text, utils::kProgramOutputMax)));
        return pid;
    }
    if (!program.empty() && !match_command(command, program).may_run_program()) return std::nullopt;
    return pid;
}

namespace {

// The lines of a process listing as they come, each process handed on; the first line that is no
// process (or a last one without its line feed) is the listing's error, and nothing after it is
// read.
class ProcessLines {
public:
    ProcessLines(ProcessColumns columns, const std::function<void(ProcessEntry&&)>& take)
        : columns_(columns), take_(take), lines_("\n", [this](std::string_view line) { read(line); }) {}

    utils::OutputSink sink() { return lines_.sink(); }
    void feed(std::string_view piece) { lines_.feed(piece); }
    // The listing has ended: what is left unended is its last line.
    std::optional<std::string> finish() {
        at_end_ = true;
        lines_.finish();
        return std::move(error_);
    }

private:
    void read(std::string_view whole) {
        if (error_) return;
        ++number_;
        if (at_end_) {
            error_ = fmt::format("line {} ends without a line feed: \"{}\"", number_,
                                 log::quoted(utils::cut_text(whole, kLineShown)));
            return;
        }
        std::string_view line = whole;
        // FreeBSD lists the kernel first, as pid 0 ("[kernel]"): a process, though never a service.
        const auto pid = utils::parse_signed(utils::take_word(line), 0, INT32_MAX);
        const auto ppid = utils::parse_signed(utils::take_word(line), 0, INT32_MAX);
        std::optional<long long> sid = 0;
        if (columns_ == ProcessColumns::WithCommands) {
            sid = utils::parse_signed(utils::take_word(line), 0, INT32_MAX);
        } else if (!utils::trim(line).empty()) {
            sid.reset();
        }
        if (!pid || !ppid || !sid) {
            error_ = fmt::format("line {} is not a process: \"{}\"", number_,
                                 log::quoted(utils::cut_text(whole, kLineShown)));
            return;
        }
        ProcessEntry entry{static_cast<std::int32_t>(*pid), static_cast<std::int32_t>(*ppid),
                           static_cast<std::int32_t>(*sid), {}};
        if (columns_ == ProcessColumns::WithCommands) entry.command = std::string(utils::trim(line));
        take_(std::move(entry));
    }

    ProcessColumns columns_;
    const std::function<void(ProcessEntry&&)>& take_;
    utils::OutputItems lines_;
    std::size_t number_ = 0;
    bool at_end_ = false;
    std::optional<std::string> error_;
};

}  // namespace

tl::expected<std::vector<ProcessEntry>, std::string> parse_process_list(std::string_view listing,
                                                                        ProcessColumns columns) {
    std::vector<ProcessEntry> entries;
    const std::function<void(ProcessEntry&&)> take = [&](ProcessEntry&& e) { entries.push_back(std::move(e)); };
    ProcessLines lines(columns, take);
    lines.feed(listing);
    if (auto error = lines.finish()) return tl::unexpected(std::move(*error));
    return entries;
}

std::int32_t pid_as_listed(const ProbePrograms& programs) {
#ifdef __linux__
    std::error_code ec;
    const auto self = std::filesystem::read_symlink(programs.proc + "/self", ec);
    if (!ec) {
        if (const auto pid = utils::parse_signed(self.string(), 1, INT32_MAX)) return static_cast<std::int32_t>(*pid);
    }
#else
    (void)programs;
#endif
    return static_cast<std::int32_t>(::getpid());
}

bool kernel_says_alive(std::int32_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

tl::expected<void, std::string> visit_process_table(const utils::CommandRunner& runner, const ProbePrograms& programs,
                                                    ProcessColumns columns, const std::vector<std::int32_t>& known,
                                                    const std::function<void(ProcessEntry&&)>& take) {
    // Asked before the listing: a process born after ps read the table is rightly not in it.
    const auto living = living_known(known, programs);
    std::vector<std::string> args{"-A", "-ww", "-o", "pid=", "-o", "ppid=", "-o", "sid=", "-o", "command="};
    std::size_t output_max = kProcessTableMax;
    if (columns == ProcessColumns::IdsOnly) {
        args = {"-A", "-o", "pid=", "-o", "ppid="};
        output_max = kProcessIdsMax;
    }
    const std::string command_line = fmt::format("{} {}", programs.ps, fmt::join(args, " "));
    const std::int32_t self = pid_as_listed(programs);
    // What the checks need of the listing, gathered as it is read: whether the daemon is in it,
    // the daemon's children (the ps it ran is one), and which of the living known it shows.
    bool self_listed = false;
    std::vector<std::int32_t> children;
    std::vector<std::int32_t> living_listed;
    const std::function<void(ProcessEntry&&)> check_and_take = [&](ProcessEntry&& e) {
        if (e.pid == self) self_listed = true;
        if (e.ppid == self) children.push_back(e.pid);
        if (std::find(living.begin(), living.end(), e.pid) != living.end()) living_listed.push_back(e.pid);
        take(std::move(e));
    };
    ProcessLines lines(columns, check_and_take);
    // The commands started while ps lists: ps is one of them when the runner runs it.
    const utils::CommandWatch watch;
    const auto running_before = watch.pids();
    auto listed = utils::run_streamed(runner, probe(programs.ps, std::move(args), output_max), lines.sink());
    if (!listed) return tl::unexpected(utils::display_command_error(listed.error()));
    const auto no_table = [&](const std::string& why) {
        return tl::unexpected(fmt::format("{} printed no whole process table: {}", command_line, why));
    };
    if (auto error = lines.finish()) return no_table(*error);
    if (!self_listed) {
        return no_table(fmt::format("the daemon's own process (pid {}) is not in it", self));
    }
    std::vector<std::int32_t> started;
    const auto after = watch.pids();
    std::set_difference(after.begin(), after.end(), running_before.begin(), running_before.end(),
                        std::back_inserter(started));
    if (!started.empty() && std::none_of(started.begin(), started.end(), [&](std::int32_t pid) {
            return std::find(children.begin(), children.end(), pid) != children.end();
        })) {
        return no_table(fmt::format("the ps the daemon ran for it is not in it (pid {})", fmt::join(started, ", ")));
    }
    // A process that lived before the listing and still lives was there while ps listed.
    for (const std::int32_t pid : living) {
        if (std::find(living_listed.begin(), living_listed.end(), pid) == living_listed.end() &&
            must_be_listed(pid, programs)) {
            return no_table(fmt::format("pid {} is not in it, though the kernel says it lives", pid));
        }
    }
    return {};
}

tl::expected<std::vector<ProcessEntry>, std::string> read_process_table(const utils::CommandRunner& runner,
                                                                      const ProbePrograms& programs,
                                                                      ProcessColumns columns,
                                                                      const std::vector<std::int32_t>& known,
                                                                      const ProcessFilter& keep) {
    std::vector<ProcessEntry> entries;
    auto read = visit_process_table(runner, programs, columns, known, [&](ProcessEntry&& e) {
        if (!keep || keep(e)) entries.push_back(std::move(e));
    });
    if (!read) return tl::unexpected(std::move(read.error()));
    return entries;
}

CommandMatch match_command(std::string_view command, std::string_view program, std::string_view config) {
    CommandMatch match;
    const std::string_view name = program.substr(program.rfind('/') + 1);
    // A process whose command line cannot be read is shown by its name alone, in brackets.
    if (!name.empty() && command.size() == name.size() + 2 && command.front() == '[' && command.back() == ']' &&
        command.substr(1, name.size()) == name) {
        match.program_itself = true;
    }
    std::string_view rest = command;
    std::string_view first = utils::take_word(rest);
    if (first.empty()) return match;
    if (first == program) match.program_itself = true;
    std::string_view first_name = first;
    if (first_name.ends_with(':')) first_name.remove_suffix(1);
    match.program_name = !name.empty() && first_name.substr(first_name.rfind('/') + 1) == name;
    for (std::string_view word = first; !word.empty(); word = utils::take_word(rest)) {
        match.program_word = match.program_word || (!program.empty() && word == program);
        match.config_word = match.config_word || (!config.empty() && word == config);
    }
    return match;
}

namespace {

// Whether `e`, one of `own`, is a launcher still daemonising rather than the service: one of
// `commands`, the daemon's own commands around the listing (a start not yet returned: the runner
// waits until its program has daemonised and ended), or the parent of one of `own` that left the
// session `e` runs in (a master starts a session of its own, its workers stay in it) or that has
// processes of `own` below it (a master with its workers).
bool is_launcher(const ProcessEntry& e, const std::vector<const ProcessEntry*>& own,
                 const std::vector<std::int32_t>& commands) {
    if (std::binary_search(commands.begin(), commands.end(), e.pid)) return true;
    const auto has_own_child = [&](const ProcessEntry& parent) {
        return std::any_of(own.begin(), own.end(), [&](const ProcessEntry* o) { return o->ppid == parent.pid; });
    };
    return std::any_of(own.begin(), own.end(), [&](const ProcessEntry* child) {
        return child->ppid == e.pid && (child->sid != e.sid || has_own_child(*child));
    });
}

OwnLookup look_once(const OwnService& service, const ProbePrograms& programs, const utils::CommandRunner& runner) {
    // The daemon's commands while the table is listed: one the listing shows may have ended by
    // the time it is read. The pid file is read after the listing: a start whose launcher has
    // ended since has had its pid file written by then.
    const utils::CommandWatch watch;
    std::vector<std::int32_t> known;
    if (const auto named_before = read_pid_file(service.pid_file); named_before && *named_before > 0) {
        known.push_back(*named_before);
    }
    if (const auto started = started_last(service.pid_file)) known.push_back(*started);
    // Of the table, what can be the service or bears on it: the processes that may run the program
    // (the service, its workers, a launcher, a master re-executing itself) and the pids looked for.
    const auto table = read_process_table(runner, programs, ProcessColumns::WithCommands, known,
                                          [&](const ProcessEntry& e) {
                                              return std::find(known.begin(), known.end(), e.pid) != known.end() ||
                                                     match_command(e.command, service.program).may_run_program();
                                          });
    const auto commands = watch.pids();
    auto pid = read_pid_file(service.pid_file);
    if (pid && *pid <= 0) pid.reset();
    OwnLookup found;
    if (!table) {
        found.pid = tl::unexpected(fmt::format("cannot tell whether the daemon's {} on {} runs: the process table "
                                               "cannot be read: {}",
                                               service.program, service.config,
                                               table.error()));
        return found;
    }

    const auto& entries = *table;
    std::vector<const ProcessEntry*> own;
    std::vector<const ProcessEntry*> unplaced;  // on the daemon's file, in a view that cannot be read
    const ProcessEntry* named = nullptr;
    for (const auto& e : entries) {
        if (pid && e.pid == *pid) named = &e;
        if (!match_command(e.command, service.program, service.config).own()) continue;
        switch (file_view_of(e.pid, programs)) {
            case FileView::Shared: own.push_back(&e); break;
            case FileView::Unknown: unplaced.push_back(&e); break;
            case FileView::Other: break;
            case FileView::Ended: found.ended = e.pid; return found;
        }
    }
    // A master re-executing itself (a reload) shows an empty command line for a moment
    // ("[haproxy]"), and may have rewritten its pid file only in part: while its workers run on
    // the daemon's file it is still the daemon's master. Without it among them, one of its
    // workers would be taken for the service and every signal sent to that worker.
    for (const auto& e : entries) {
        const bool parent_of_own =
            std::any_of(own.begin(), own.end(), [&](const ProcessEntry* o) { return o->ppid == e.pid; });
        if (!parent_of_own || !match_command(e.command, service.program).runs_program() ||
            std::find(own.begin(), own.end(), &e) != own.end()) {
            continue;
        }
        if (file_view_of(e.pid, programs) == FileView::Ended) {
            found.ended = e.pid;
            return found;
        }
        own.push_back(&e);
    }
    found.read = true;
    found.listed = !own.empty() || !unplaced.empty();
    const bool named_own = named && std::find(own.begin(), own.end(), named) != own.end();
    const auto note_named_stranger = [&] {
        if (!named || named_own) return;
        found.notes.push_back(fmt::format("Pid file {} names pid {}, which is not the daemon's {} on {} ({}): left alone",
                                          service.pid_file, *pid, service.program, service.config,
                                          log::quoted(named->command)));
    };
    // A launcher still daemonising runs on the daemon's file too, and until it ends it heads the
    // service's processes: only the pid file the service writes tells the service from it.
    const auto launcher =
        std::find_if(own.begin(), own.end(), [&](const ProcessEntry* e) { return is_launcher(*e, own, commands); });
    if (named_own && !is_launcher(*named, own, commands)) {
        found.pid = pid;
        found.named = true;
        return found;
    }
    if (launcher != own.end()) {
        note_named_stranger();
        found.pid = tl::unexpected(fmt::format("cannot tell which process is the daemon's {} on {}: pid {} ({}) is "
                                               "still starting it, and pid file {} names none of its processes",
                                               service.program, service.config, (*launcher)->pid,
                                               log::quoted((*launcher)->command), service.pid_file));
        return found;
    }

    // A master's workers may run with its command line: the daemon's process is the one whose
    // parent is not among them.
    std::vector<std::int32_t> masters;
    for (const auto* e : own) {
        const bool child = std::any_of(own.begin(), own.end(), [&](const ProcessEntry* o) { return o->pid == e->ppid; });
        if (!child) masters.push_back(e->pid);
    }
    if (masters.empty() && !unplaced.empty()) {
        found.pid = tl::unexpected(fmt::format("cannot tell whether pid {} ({}) is the daemon's {}: its view of the "
                                               "files cannot be read",
                                               unplaced.front()->pid, log::quoted(unplaced.front()->command),
                                               service.program));
        return found;
    }
    note_named_stranger();
    if (masters.empty()) {
        found.pid = std::nullopt;
        return found;
    }
    found.pid = masters.front();
    if (masters.size() > 1) {
        found.notes.push_back(fmt::format("{} processes of the daemon's {} on {} run; pid {} is taken as the service",
                                          masters.size(), service.program, service.config, masters.front()));
    }
    return found;
}

// A look, and another while one shows a process on the daemon's file that had ended when it was
// looked at; kLooks such looks tell nothing.
OwnLookup look_up_own(const OwnService& service, const ProbePrograms& programs, const utils::CommandRunner& runner) {
    for (int look = 1;; ++look) {
        auto found = look_once(service, programs, runner);
        if (!found.ended) return found;
        if (look == kLooks) {
            found.pid = tl::unexpected(fmt::format("cannot tell whether the daemon's {} on {} runs: a process on its "
                                                   "file ended between the listing and the look at it, {} times in a "
                                                   "row (pid {} the last)",
                                                   service.program, service.config, kLooks, *found.ended));
            return found;
        }
    }
}

// The lookup, with what it found worth a warning logged.
OwnLookup look_up_and_log(const OwnService& service, const ProbePrograms& programs, const utils::CommandRunner& runner) {
    auto found = look_up_own(service, programs, runner);
    for (const auto& note : found.notes) log::warn(log::kService, "{}", note);
    return found;
}

}  // namespace

OwnPid find_own_pid(const OwnService& service, const ProbePrograms& programs, const utils::CommandRunner& runner) {
    return look_up_and_log(service, programs, runner).pid;
}

OwnPid claim_own_pid(const OwnService& service, const ProbePrograms& programs, const utils::CommandRunner& runner) {
    auto found = look_up_and_log(service, programs, runner);
    if (!found.pid || !*found.pid || found.named) return std::move(found.pid);
    const std::int32_t pid = **found.pid;
    log::warn(log::kService, "The daemon's {} runs as pid {}, which pid file {} did not name: pid file written anew",
              service.program, pid, service.pid_file);
    // The pid file is the service's too: what stands in the way there is not the daemon's to move.
    if (auto st = utils::write_atomic(service.pid_file, std::to_string(pid) + "\n", utils::InTheWay::LeaveAlone); !st) {
        log::warn(log::kService, "Failed to write pid file {}: {}", service.pid_file, st.error().message);
    }
    return std::move(found.pid);
}

bool launch_may_have_left_master(const tl::expected<std::string, utils::CommandError>& launch) {
    return launch || utils::cut_short(launch.error());
}

StartedMaster StartedMaster::before_launch(const utils::CommandRunner& runner, const ProbePrograms& programs) {
    StartedMaster started;
    // Every pid, and nothing else of the listing.
    std::vector<std::int32_t> pids;
    if (visit_process_table(runner, programs, ProcessColumns::IdsOnly, {},
                            [&](ProcessEntry&& e) { pids.push_back(e.pid); })) {
        std::sort(pids.begin(), pids.end());
        pids.shrink_to_fit();
        started.before_ = std::move(pids);
    }
    return started;
}

void StartedMaster::launched(const tl::expected<std::string, utils::CommandError>& launch) {
    kind_ = launch_may_have_left_master(launch) ? Kind::Unknown : Kind::Nothing;
}

void StartedMaster::wrote_pid_file(std::int32_t pid) {
    kind_ = Kind::Master;
    master_ = pid;
}

bool StartedMaster::created(std::int32_t found) const {
    switch (kind_) {
        case Kind::Nothing: return false;
        case Kind::Master: return found == master_;
        case Kind::Unknown: return !before_ || !std::binary_search(before_->begin(), before_->end(), found);
    }
    return false;
}

OwnPid await_started(const OwnService& service, const ProbePrograms& programs, const utils::CommandRunner& runner,
                     std::chrono::milliseconds wait) {
    const utils::Deadline deadline(wait);
    auto step = std::chrono::milliseconds(1);
    for (;;) {
        // Until the service has written its pid file, the process table may show its launcher,
        // or a master whose pid file is still to come: neither is taken by its command line.
        auto found = look_up_own(service, programs, runner);
        if (found.named || !found.listed || !found.read) {
            for (const auto& note : found.notes) log::warn(log::kService, "{}", note);
            if (found.pid && *found.pid) keep_started(service.pid_file, **found.pid);
            return std::move(found.pid);
        }
        if (deadline.over()) {
            return tl::unexpected(fmt::format("the daemon's {} on {} was started, but pid file {} named none of its "
                                              "processes within {}s",
                                              service.program, service.config, service.pid_file,
                                              std::chrono::duration<double>(wait).count()));
        }
        deadline.pause(step);
        step = std::min(step * 2, std::chrono::milliseconds(50));
    }
}

bool remove_stale_pid_file(const OwnService& service, const ProbePrograms& programs,
                           const utils::CommandRunner& runner) {
    if (const auto pid = read_pid_file(service.pid_file); pid && *pid > 0) {
        const auto table = read_process_table(runner, programs, ProcessColumns::WithCommands, {*pid},
                                              [&](const ProcessEntry& e) { return e.pid == *pid; });
        if (!table) return false;  // nothing tells whose it is
        // Only a process that sees the daemon's files can have written this one: a process of the
        // program in another machine's mount namespace that took the pid again never did, nor did
        // one that has ended since the listing.
        const bool of_the_program = std::any_of(table->begin(), table->end(), [&](const ProcessEntry& e) {
            if (e.pid != *pid || !match_command(e.command, service.program).may_run_program()) return false;
            const FileView view = file_view_of(e.pid, programs);
            return view == FileView::Shared || view == FileView::Unknown;
        });
        if (of_the_program) return false;
    }
    return ::unlink(service.pid_file.c_str()) == 0;
}

}  // namespace zelkor::service
