#include "service/pid.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "utils/command.hpp"
#include "utils/deadline.hpp"
#include "utils/fd.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"
#include "utils/log_text.hpp"
#include "utils/text.hpp"

namespace zelkor::service {
namespace {

utils::CommandSpec probe(const std::string& program, std::vector<std::string> args) {
    return utils::CommandSpec{program, std::move(args), utils::kCommandTimeout};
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

// How `pid` sees the files the daemon sees. On Linux a process of another mount namespace (a
// container, another test host) may run the same program on a file of the same path that is not
// ours; elsewhere every process shares the daemon's view.
enum class FileView { Shared, Other, Unknown };

FileView file_view_of(std::int32_t pid, const ProbePrograms& programs) {
#ifdef __linux__
    std::error_code ec;
    const auto own = std::filesystem::read_symlink(programs.proc + "/self/ns/mnt", ec);
    if (ec) return FileView::Unknown;
    const std::string dir = programs.proc + "/" + std::to_string(pid);
    const auto theirs = std::filesystem::read_symlink(dir + "/ns/mnt", ec);
    if (!ec) return theirs == own ? FileView::Shared : FileView::Other;
    // A process that ended since the listing (gone, or a zombie not reaped yet) runs on no file
    // at all: its command line decides, and a signal to it reaches nothing.
    if (!std::filesystem::exists(dir, ec) && !ec) return FileView::Shared;
    std::ifstream stat_file(dir + "/stat");
    std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
    const auto name_end = stat.rfind(") ");
    if (name_end != std::string::npos && name_end + 2 < stat.size() && stat[name_end + 2] == 'Z') return FileView::Shared;
    return FileView::Unknown;
#else
    (void)pid;
    (void)programs;
    return FileView::Shared;
#endif
}

// Whether the process runs the service's program, whatever its arguments: its first word is the
// program, or its command line cannot be read and the system shows its name in brackets.
bool runs_program(const ProcessEntry& e, const OwnService& service) {
    const std::string_view program = service.program;
    const std::string_view name = program.substr(program.rfind('/') + 1);
    const std::string_view command = e.command;
    if (command.size() == name.size() + 2 && command.front() == '[' && command.back() == ']' &&
        command.substr(1, name.size()) == name) {
        return true;
    }
    std::string_view rest = command;
    return utils::take_word(rest) == program;
}

// Whether the process may be one of the program, on whatever file: what runs_program takes, or a
// command line that names the program, or one that starts with its name ("nginx: master process").
bool may_run_program(const ProcessEntry& e, const OwnService& service) {
    if (runs_program(e, service)) return true;
    const std::string_view program = service.program;
    const std::string_view name = program.substr(program.rfind('/') + 1);
    std::string_view rest = e.command;
    std::string_view first = utils::take_word(rest);
    if (first == program) return true;
    if (first.ends_with(':')) first.remove_suffix(1);
    if (first.substr(first.rfind('/') + 1) == name) return true;
    for (auto word = utils::take_word(rest); !word.empty(); word = utils::take_word(rest)) {
        if (word == program) return true;
    }
    return false;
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
};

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
    const auto text = utils::read_own_file(path);
    if (!text) {
        // Not waited on and not followed: a fifo or a link there is no pid, and says so.
        log::warn(log::kService, "Failed to read {}: {}", path, text.error().message);
        return std::nullopt;
    }
    if (!*text) return std::nullopt;
    const auto pid = utils::parse_signed(utils::trim(**text), INT32_MIN, INT32_MAX);
    if (!pid) return std::nullopt;
    return static_cast<std::int32_t>(*pid);
}

void clear_pid_file_path(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return;
    if (::unlink(path.c_str()) != 0) {
        log::warn(log::kService, "Failed to remove {} at the pid file {}: {}", utils::own_file_kind(st.st_mode), path,
                  errno_text(errno));
        return;
    }
    log::warn(log::kService, "Removed {} at the pid file {}", utils::own_file_kind(st.st_mode), path);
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
    if (result->stdout_text.find(program) == std::string::npos) return std::nullopt;
    return pid;
}

std::vector<ProcessEntry> parse_process_list(std::string_view listing, ProcessColumns columns) {
    std::vector<ProcessEntry> entries;
    while (!listing.empty()) {
        const auto eol = listing.find('\n');
        std::string_view line = listing.substr(0, eol);
        listing = eol == std::string_view::npos ? std::string_view{} : listing.substr(eol + 1);
        const auto pid = utils::parse_signed(utils::take_word(line), 1, INT32_MAX);
        const auto ppid = utils::parse_signed(utils::take_word(line), 0, INT32_MAX);
        if (!pid || !ppid) continue;
        ProcessEntry entry{static_cast<std::int32_t>(*pid), static_cast<std::int32_t>(*ppid), 0, {}};
        if (columns == ProcessColumns::WithCommands) {
            const auto sid = utils::parse_signed(utils::take_word(line), 0, INT32_MAX);
            if (!sid) continue;
            entry.sid = static_cast<std::int32_t>(*sid);
            entry.command = std::string(utils::trim(line));
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

tl::expected<std::vector<ProcessEntry>, utils::CommandError> read_process_table(const utils::CommandRunner& runner,
                                                                              const std::string& ps,
                                                                              ProcessColumns columns) {
    std::vector<std::string> args{"-A", "-ww", "-o", "pid=", "-o", "ppid=", "-o", "sid=", "-o", "command="};
    if (columns == ProcessColumns::IdsOnly) args = {"-A", "-o", "pid=", "-o", "ppid="};
    auto listing = runner.run(probe(ps, std::move(args)));
    if (!listing) return tl::unexpected(std::move(listing.error()));
    return parse_process_list(*listing, columns);
}

bool names_own_service(std::string_view command, const OwnService& service) {
    bool program = false;
    bool config = false;
    for (auto word = utils::take_word(command); !word.empty(); word = utils::take_word(command)) {
        program = program || word == service.program;
        config = config || word == service.config;
    }
    return program && config;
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

OwnLookup look_up_own(const OwnService& service, const ProbePrograms& programs, const utils::CommandRunner& runner) {
    // The daemon's commands while the table is listed: one the listing shows may have ended by
    // the time it is read. The pid file is read after the listing: a start whose launcher has
    // ended since has had its pid file written by then.
    const utils::CommandWatch watch;
    const auto table = read_process_table(runner, programs.ps);
    const auto commands = watch.pids();
    auto pid = read_pid_file(service.pid_file);
    if (pid && *pid <= 0) pid.reset();
    OwnLookup found;
    if (!table) {
        found.pid = tl::unexpected(fmt::format("cannot tell whether the daemon's {} on {} runs: the process table "
                                               "cannot be read: {}",
                                               service.program, service.config,
                                               utils::display_command_error(table.error())));
        return found;
    }

    const auto& entries = *table;
    std::vector<const ProcessEntry*> own;
    std::vector<const ProcessEntry*> unplaced;  // on the daemon's file, in a view that cannot be read
    const ProcessEntry* named = nullptr;
    for (const auto& e : entries) {
        if (pid && e.pid == *pid) named = &e;
        if (!names_own_service(e.command, service)) continue;
        switch (file_view_of(e.pid, programs)) {
            case FileView::Shared: own.push_back(&e); break;
            case FileView::Unknown: unplaced.push_back(&e); break;
            case FileView::Other: break;
        }
    }
    // A master re-executing itself (a reload) shows an empty command line for a moment
    // ("[haproxy]"), and may have rewritten its pid file only in part: while its workers run on
    // the daemon's file it is still the daemon's master. Without it among them, one of its
    // workers would be taken for the service and every signal sent to that worker.
    for (const auto& e : entries) {
        const bool parent_of_own =
            std::any_of(own.begin(), own.end(), [&](const ProcessEntry* o) { return o->ppid == e.pid; });
        if (parent_of_own && runs_program(e, service) && std::find(own.begin(), own.end(), &e) == own.end()) {
            own.push_back(&e);
        }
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
    if (auto st = utils::write_atomic(service.pid_file, std::to_string(pid) + "\n"); !st) {
        log::warn(log::kService, "Failed to write pid file {}: {}", service.pid_file, st.error().message);
    }
    return std::move(found.pid);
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
        const auto table = read_process_table(runner, programs.ps);
        if (!table) return false;  // nothing tells whose it is
        const bool of_the_program = std::any_of(table->begin(), table->end(), [&](const ProcessEntry& e) {
            return e.pid == *pid && may_run_program(e, service);
        });
        if (of_the_program) return false;
    }
    return ::unlink(service.pid_file.c_str()) == 0;
}

}  // namespace zelkor::service
