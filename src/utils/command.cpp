#include "utils/command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "utils/fd.hpp"
#include "utils/log.hpp"
#include "utils/secret_text.hpp"
#include "utils/text.hpp"
#include "utils/utf8.hpp"

extern char** environ;

namespace zelkor::utils {
namespace {

using Clock = std::chrono::steady_clock;

using utils::Fd;

std::string join_args(const std::vector<std::string>& args) {
    std::string out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i != 0) out += ' ';
        out += args[i];
    }
    return out;
}

CommandError spawn_error(const CommandSpec& spec, int err) {
    CommandError e;
    e.kind = CommandError::Kind::Spawn;
    e.program = spec.program;
    e.args = join_args(spec.args);
    e.source_errno = err;
    return e;
}

// A daemon started with a closed standard stream could get a pipe end numbered 0-2, which the
// child's own redirections would then clobber; move such an end out of the way.
int lift_above_stdio(Fd& fd) {
    if (fd.get() > 2) return 0;
    const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return errno;
    fd.reset(moved);
    return 0;
}

struct Pipe {
    Fd read;
    Fd write;
};

int open_pipe(Pipe& p) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
    p.read.reset(fds[0]);
    p.write.reset(fds[1]);
    if (int err = lift_above_stdio(p.read)) return err;
    if (int err = lift_above_stdio(p.write)) return err;
    if (::fcntl(p.read.get(), F_SETFL, O_NONBLOCK) != 0) return errno;
    return 0;
}

// The commands running now, by process id, which is also the id of each one's process group, and
// whether each puts the previous state back. An id leaves the set before its process is reaped,
// so a group is only ever signalled while its leader has not been reaped and the id cannot belong
// to anybody else. A command is started under the lock, after the refusal is checked, so a stop
// that takes the lock finds every command that may still run.
struct RunningCommands {
    std::mutex mu;
    std::map<pid_t, bool> pids;
    // The watches that see every command started while they last.
    std::vector<CommandWatch*> watches;
    // The end of the stop window: no command runs past it, and neither a command nor a signal
    // starts after it.
    std::optional<Clock::time_point> stop_at;
    // When the stop began.
    std::optional<Clock::time_point> stop_began;
    // The open-file limit commands start with, when the daemon keeps another for itself.
    std::optional<rlimit> open_file_limit;
    // Readable once the stop has begun (begin_stop writes to it, nobody reads it), so that the
    // wait for a command that goes on into the window (a put-back's) wakes to take the window's
    // end for its own. Invalid when it could not be made: such waits then wake every so often.
    Pipe stop_bell;

    RunningCommands() {
        if (open_pipe(stop_bell) != 0) stop_bell = Pipe{};
    }

    void ring_stop_bell_locked() const {
        if (stop_bell.write.valid()) (void)::write(stop_bell.write.get(), "s", 1);
    }

    // Ends the running commands, or only those of forward work; gives how many it ended.
    std::size_t end_locked(bool put_backs_too) {
        std::size_t ended = 0;
        for (const auto& [pid, puts_back] : pids) {
            if (puts_back && !put_backs_too) continue;
            ::kill(-pid, SIGKILL);
            ++ended;
        }
        return ended;
    }

    bool refused_locked() const { return stop_at && Clock::now() >= *stop_at; }

    void stop_at_locked(Clock::time_point at) {
        if (!stop_began) stop_began = Clock::now();
        if (!stop_at || at < *stop_at) stop_at = at;
    }
};

// How many PuttingBack values live on this thread.
thread_local int putting_back_here = 0;

RunningCommands& running_commands() {
    // Never destroyed: a blocking job may run a command while the process exits.
    static auto* const running = new RunningCommands;
    return *running;
}

// Takes `pid` out of the running set (idempotent).
void forget_command(pid_t pid) {
    auto& running = running_commands();
    std::lock_guard lock(running.mu);
    running.pids.erase(pid);
}

}  // namespace

PuttingBack::PuttingBack() { ++putting_back_here; }
PuttingBack::~PuttingBack() { --putting_back_here; }

CommandWatch::CommandWatch() {
    auto& running = running_commands();
    std::lock_guard lock(running.mu);
    for (const auto& entry : running.pids) pids_.push_back(entry.first);
    running.watches.push_back(this);
}

CommandWatch::~CommandWatch() {
    auto& running = running_commands();
    std::lock_guard lock(running.mu);
    running.watches.erase(std::find(running.watches.begin(), running.watches.end(), this));
}

std::vector<std::int32_t> CommandWatch::pids() const {
    auto& running = running_commands();
    std::vector<std::int32_t> out;
    {
        std::lock_guard lock(running.mu);
        out = pids_;
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Called with the runner's lock held, for a command just started.
void watch_command(std::int32_t pid) {
    for (CommandWatch* watch : running_commands().watches) watch->pids_.push_back(pid);
}

namespace {

class RegisteredCommand {
public:
    explicit RegisteredCommand(pid_t pid) : pid_(pid) {}
    ~RegisteredCommand() { forget_command(pid_); }
    RegisteredCommand(const RegisteredCommand&) = delete;
    RegisteredCommand& operator=(const RegisteredCommand&) = delete;

private:
    pid_t pid_;
};

// What the child does between its start and exec, prepared before: the child runs in the daemon's
// own memory until exec (vfork), beside the daemon's other threads, so it only reads this, makes
// raw system calls and async-signal-safe ones, allocates nothing and takes no lock.
struct ChildStart {
    const char* program;
    char* const* argv;
    char* const* envp;
    int out_fd;
    int err_fd;
    int report_fd;  // the errno of a failed step goes here; close-on-exec, so exec closes it
    int last_signal;
    std::optional<rlimit> open_file_limit;
};

// The highest signal number, the real-time signals included.
int last_signal() {
#if defined(__FreeBSD__)
    return _SIG_MAXSIG;
#else
    return SIGRTMAX;
#endif
}

// Signal handling in the child. FreeBSD's threads library keeps a table of the handlers in the
// process's memory and its wrappers update it, which a vfork child shares with the daemon: there
// the child goes to the kernel directly.
void reset_signal_in_child(int sig) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigemptyset(&dfl.sa_mask);
#if defined(__FreeBSD__)
    ::syscall(SYS_sigaction, sig, &dfl, nullptr);
#else
    ::sigaction(sig, &dfl, nullptr);
#endif
}

void unblock_signals_in_child() {
    sigset_t none;
    ::sigemptyset(&none);
#if defined(__FreeBSD__)
    ::syscall(SYS_sigprocmask, SIG_SETMASK, &none, nullptr);
#else
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
#endif
}

#if defined(__linux__)
// Closes every descriptor from `first` on where the kernel has no close_range (before 5.9): those
// that /proc lists, or where it cannot be read to its end, every number below the open-file limit.
void close_listed_from(int first) {
    const int dir =
        static_cast<int>(::syscall(SYS_openat, AT_FDCWD, "/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir >= 0) {
        // Entries as the kernel writes them: inode (8 bytes), offset (8), record length (2),
        // type (1), then the name.
        alignas(8) char buf[4096];
        long got;
        while ((got = ::syscall(SYS_getdents64, dir, buf, sizeof buf)) > 0) {
            for (long at = 0; at < got;) {
                unsigned short length;
                std::memcpy(&length, buf + at + 16, sizeof length);
                if (length == 0) break;
                int fd = 0;
                bool number = true;
                for (const char* c = buf + at + 19; *c != '\0'; ++c) {
                    if (*c < '0' || *c > '9' || fd > (INT_MAX - 9) / 10) {
                        number = false;
                        break;
                    }
                    fd = fd * 10 + (*c - '0');
                }
                if (number && fd >= first && fd != dir) ::syscall(SYS_close, fd);
                at += length;
            }
        }
        ::syscall(SYS_close, dir);
        if (got == 0) return;
    }
    rlimit limit{};
    long end = 1L << 20;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < static_cast<rlim_t>(end)) {
        end = static_cast<long>(limit.rlim_cur);
    }
    for (long fd = first; fd < end; ++fd) ::syscall(SYS_close, fd);
}
#endif

// Closes every descriptor from `first` on in the child.
void close_from_in_child(int first) {
#if defined(__linux__)
#if defined(SYS_close_range)
    if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, 0U) == 0) return;
#endif
    close_listed_from(first);
#else
    // FreeBSD: close_range where the kernel has it, the older call otherwise.
    ::closefrom(first);
#endif
}

void execve_in_child(const ChildStart& c) {
#if defined(__FreeBSD__)
    ::syscall(SYS_execve, c.program, c.argv, c.envp);
#else
    ::execve(c.program, c.argv, c.envp);
#endif
}

// The daemon blocks and handles signals of its own; the child starts clean, in a process group of
// its own (so that a stop can end it with whatever it started), with standard input from the
// null device, the two pipes as standard output and error, nothing else open, and the open-file
// limit the daemon was given.
[[noreturn]] void exec_child(const ChildStart& c) {
    // Every signal is still blocked (the parent blocked them for the start): no handler of the
    // daemon runs here. Those that cannot be reset (SIGKILL, SIGSTOP, the C library's own) fail.
    for (int sig = 1; sig <= c.last_signal; ++sig) reset_signal_in_child(sig);

    int err = 0;
    if (::setpgid(0, 0) != 0) err = errno;
    if (err == 0) {
        const int null = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDONLY));
        if (null < 0) {
            err = errno;
        } else if (null != 0) {
            if (::dup2(null, 0) < 0) err = errno;
            if (null > 2) ::syscall(SYS_close, null);
        }
    }
    if (err == 0 && ::dup2(c.out_fd, 1) < 0) err = errno;
    if (err == 0 && ::dup2(c.err_fd, 2) < 0) err = errno;
    // The report pipe moves to 3, so that one call closes everything above it.
    int report = c.report_fd;
    if (err == 0 && report != 3) {
        if (::dup2(report, 3) < 0 || ::syscall(SYS_fcntl, 3, F_SETFD, FD_CLOEXEC) != 0) {
            err = errno;
        } else {
            report = 3;
        }
    }
    if (err == 0) close_from_in_child(4);
    if (err == 0 && c.open_file_limit && ::setrlimit(RLIMIT_NOFILE, &*c.open_file_limit) != 0) err = errno;
    if (err == 0) {
        unblock_signals_in_child();
        execve_in_child(c);
        err = errno;
    }
    while (::syscall(SYS_write, report, &err, sizeof err) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

// Starts the child without copying the daemon's address space, whatever its size: the child
// borrows it, and this thread waits until the program runs or the child has given up.
[[gnu::noinline]] pid_t start_child(const ChildStart& c) {
    const pid_t pid = ::vfork();
    if (pid == 0) exec_child(c);
    return pid;
}

// The errno the child reported, or 0 when it reached the program (exec closed the pipe).
int read_child_report(const Fd& report) {
    int err = 0;
    std::size_t got = 0;
    auto* bytes = reinterpret_cast<char*>(&err);
    while (got < sizeof err) {
        const ssize_t n = ::read(report.get(), bytes + got, sizeof err - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got == sizeof err ? err : 0;
}

// A descriptor that becomes readable when the child exits; invalid where the kernel has none,
// and the wait then falls back to short polls.
Fd open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
    (void)pid;
    return Fd();
#endif
}

// What a command wrote on one stream, in blocks of at most 1 MiB, each ending where a UTF-8
// sequence may end. The text is decoded block by block into a string of its own size, each
// block let go once decoded: the output is held once, plus a block, never in a buffer that grew
// by copying itself into one twice its size, nor beside a whole second copy for the decoding.
class OutputBlocks {
public:
    static constexpr std::size_t kBlockBytes = std::size_t{1} << 20;

    void append(std::string_view bytes) {
        while (!bytes.empty()) {
            if (blocks_.empty() || blocks_.back().size() >= kBlockBytes) start_block();
            std::string& block = blocks_.back();
            const std::size_t n = std::min(bytes.size(), kBlockBytes - block.size());
            // The first block grows with the output (most commands write a line or two), up to
            // a block and no further.
            if (block.capacity() < block.size() + n) {
                block.reserve(std::min(kBlockBytes, std::max(2 * block.capacity(), block.size() + n)));
            }
            block.append(bytes.substr(0, n));
            bytes.remove_prefix(n);
        }
    }

    void clear() { blocks_.clear(); }

    // The bytes decoded as UTF-8, each ill-formed sequence replaced by U+FFFD; the blocks are let go.
    std::string take_text() {
        std::string text;
        if (blocks_.size() == 1) {
            text = into_utf8_lossy(std::move(blocks_.front()));
        } else if (!blocks_.empty()) {
            std::size_t size = 0;
            for (const auto& block : blocks_) size += utf8_lossy_size(block);
            text.reserve(size);
            for (auto& block : blocks_) {
                append_utf8_lossy(text, block);
                std::string().swap(block);
            }
        }
        blocks_.clear();
        return text;
    }

private:
    // A new block, reserved whole; the end of the full one that the next bytes could complete
    // as a sequence goes with it.
    void start_block() {
        std::string next;
        if (!blocks_.empty()) {
            next.reserve(kBlockBytes);
            std::string& full = blocks_.back();
            const std::size_t tail = incomplete_utf8_tail(full);
            next.assign(full, full.size() - tail);
            full.resize(full.size() - tail);
        }
        blocks_.push_back(std::move(next));
    }

    std::vector<std::string> blocks_;
};

struct Stream {
    Fd fd;
    OutputBlocks bytes;
    // With a sink, the bytes go to it as they come, decoded, and none are kept but the end that
    // the next read could complete as a sequence.
    const OutputSink* sink = nullptr;
    std::string tail;
    // A read that failed: what the program wrote cannot be told, so the command has no answer.
    int read_errno = 0;

    void take(std::string_view got) {
        if (sink == nullptr) {
            bytes.append(got);
            return;
        }
        std::string piece = std::exchange(tail, {});
        piece.append(got);
        const std::size_t keep = incomplete_utf8_tail(piece);
        tail.assign(piece, piece.size() - keep);
        piece.resize(piece.size() - keep);
        if (!piece.empty()) (*sink)(into_utf8_lossy(std::move(piece)));
    }
    // End of file: a sequence left unended is ill-formed.
    void close() {
        fd.reset();
        if (sink != nullptr && !tail.empty()) (*sink)(into_utf8_lossy(std::exchange(tail, {})));
    }
};

// Reads what is there without blocking, `most` bytes at most; end of file or a read error closes
// the stream, and a read error also drops what was read before it. `room` is what the command may
// still write on its streams together; false, with nothing more read, once it has written more.
bool drain(Stream& s, std::size_t& room, std::size_t most = SIZE_MAX) {
    char buf[65536];
    while (s.fd.valid() && most > 0) {
        const ssize_t n = ::read(s.fd.get(), buf, std::min(sizeof buf, most));
        if (n > 0) {
            const auto got = static_cast<std::size_t>(n);
            if (got > room) return false;
            room -= got;
            most -= got;
            s.take(std::string_view(buf, got));
        } else if (n == 0) {
            s.close();
        } else if (errno == EINTR) {
            continue;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return true;
        } else {
            s.read_errno = errno;
            s.bytes.clear();
            s.tail.clear();
            s.fd.reset();
        }
    }
    return true;
}

pid_t waitpid_retry(pid_t pid, int* status, int flags) {
    pid_t r;
    do {
        r = ::waitpid(pid, status, flags);
    } while (r < 0 && errno == EINTR);
    return r;
}

// Whether the child has exited, without reaping it: 1 when it has, 0 while it runs, -1 with errno
// when the wait failed (the child is forgotten then). A child that has exited and is not reaped
// keeps its process id, and so the id of its process group, from being taken by any other
// process: what is left of its group can still be ended without a risk of hitting a stranger.
int exited_unreaped(pid_t pid) {
    for (;;) {
        siginfo_t info;
        std::memset(&info, 0, sizeof info);
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
            return info.si_pid == pid ? 1 : 0;
        }
        if (errno != EINTR) break;
    }
    const int err = errno;
    forget_command(pid);
    errno = err;
    return -1;
}

// The child and everything in its process group.
void kill_and_reap(pid_t pid, int* status = nullptr) {
    forget_command(pid);
    ::kill(-pid, SIGKILL);
    waitpid_retry(pid, status, 0);
}

// How long a program's process group may hold its output pipes once the program has exited. A
// service that daemonises closes them as soon as its master has a session of its own (haproxy,
// nginx, dnsmasq and dhcpd all do), which takes far less; a process that holds them longer is
// left over, and the call does not wait for it.
constexpr std::chrono::seconds kLeftoverWait{1};
// The most a pipe holds unread: Linux's largest buffer by default, above FreeBSD's.
constexpr std::size_t kPipeBufferMax = std::size_t{1} << 20;

Clock::time_point deadline_after(std::chrono::nanoseconds timeout) {
    const auto now = Clock::now();
    if (timeout <= std::chrono::nanoseconds::zero()) return now;
    if (timeout >= Clock::time_point::max() - now) return Clock::time_point::max();
    return now + std::chrono::duration_cast<Clock::duration>(timeout);
}

int millis_until(Clock::time_point deadline) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

// A program may write any amount on a failure (a check of a large configuration): its text in an
// error or a log line is cut.
std::string shown_output(std::string_view text) { return cut_text(text, kProgramOutputMax); }

CommandError output_limit_error(const CommandSpec& spec) {
    CommandError e;
    e.kind = CommandError::Kind::OutputLimit;
    e.program = spec.program;
    e.args = join_args(spec.args);
    e.output_max = spec.output_max;
    return e;
}

std::uint64_t whole_seconds(std::chrono::nanoseconds timeout) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace

std::string display_command_error(const CommandError& err) {
    switch (err.kind) {
        case CommandError::Kind::Spawn:
            return fmt::format("Failed to execute {} {}: {}", err.program, err.args, errno_text(err.source_errno));
        case CommandError::Kind::Timeout:
            return fmt::format("Command {} {} timed out after {}s", err.program, err.args, err.secs);
        case CommandError::Kind::NonZero:
            return fmt::format("{} {} failed (code {}): {}", err.program, err.args, err.code,
                               shown_output(err.stderr_text));
        case CommandError::Kind::OutputLimit:
            return fmt::format("Command {} {} wrote more than {} bytes of output", err.program, err.args,
                               err.output_max);
    }
    return {};
}

std::string command_error_summary(const CommandError& err) {
    switch (err.kind) {
        case CommandError::Kind::Spawn:
            return fmt::format("failed to execute: {}", errno_text(err.source_errno));
        case CommandError::Kind::Timeout:
            return fmt::format("timed out after {}s", err.secs);
        case CommandError::Kind::NonZero: {
            return fmt::format("failed (code {}): {}", err.code, shown_output(trim(err.stderr_text)));
        }
        case CommandError::Kind::OutputLimit:
            return fmt::format("wrote more than {} bytes of output", err.output_max);
    }
    return {};
}

std::string debug_command_error(const CommandError& err) {
    switch (err.kind) {
        case CommandError::Kind::Spawn:
            return fmt::format("Spawn {{ program: {:?}, args: {:?}, source: {:?} }}", err.program, err.args,
                               errno_text(err.source_errno));
        case CommandError::Kind::Timeout:
            return fmt::format("Timeout {{ program: {:?}, args: {:?}, secs: {} }}", err.program, err.args, err.secs);
        case CommandError::Kind::NonZero:
            return fmt::format("NonZero {{ program: {:?}, args: {:?}, code: {}, stderr: {:?} }}", err.program,
                               err.args, err.code, shown_output(err.stderr_text));
        case CommandError::Kind::OutputLimit:
            return fmt::format("OutputLimit {{ program: {:?}, args: {:?}, output_max: {} }}", err.program, err.args,
                               err.output_max);
    }
    return {};
}

Error to_error(const CommandError& err) {
    if (err.kind == CommandError::Kind::Spawn) return Error(display_command_error(err), errno_text(err.source_errno));
    return Error(display_command_error(err));
}

bool cut_short(const CommandError& err) {
    switch (err.kind) {
        case CommandError::Kind::Timeout:
        case CommandError::Kind::OutputLimit:
            return true;
        case CommandError::Kind::NonZero:
            return err.code < 0;
        case CommandError::Kind::Spawn:
            return false;
    }
    return false;
}

tl::expected<CommandOutput, CommandError> run_command_output(const CommandSpec& spec) {
    Pipe out_pipe;
    Pipe err_pipe;
    if (int rc = open_pipe(out_pipe)) return tl::unexpected(spawn_error(spec, rc));
    if (int rc = open_pipe(err_pipe)) return tl::unexpected(spawn_error(spec, rc));

    Pipe report;
    if (int rc = open_pipe(report)) return tl::unexpected(spawn_error(spec, rc));
    if (::fcntl(report.read.get(), F_SETFL, 0) != 0) return tl::unexpected(spawn_error(spec, errno));

    std::vector<char*> argv;
    argv.reserve(spec.args.size() + 2);
    argv.push_back(const_cast<char*>(spec.program.c_str()));
    for (const auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Every program runs in the C locale, whatever the daemon's: the daemon reads their English
    // texts ("File exists", "No such process", ...), which FreeBSD's libc translates elsewhere.
    static char c_locale[] = "LC_ALL=C";
    const auto is_locale = [](const char* e) { return std::strncmp(e, "LC_ALL=", 7) == 0; };
    std::vector<char*> envp;
    if (spec.environment) {
        envp.reserve(spec.environment->size() + 2);
        for (const auto& e : *spec.environment) {
            if (!is_locale(e.c_str())) envp.push_back(const_cast<char*>(e.c_str()));
        }
    } else {
        for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
            if (!is_locale(*e)) envp.push_back(*e);
        }
    }
    envp.push_back(c_locale);
    envp.push_back(nullptr);
    ChildStart child{spec.program.c_str(), argv.data(), envp.data(),
                     out_pipe.write.get(), err_pipe.write.get(), report.write.get(), last_signal(), std::nullopt};

    auto& running = running_commands();
    pid_t pid = -1;
    int start_errno = 0;
    {
        // The refusal is checked and the command started under one lock, the one a stop takes: a
        // command the check lets through is in the running set before a stop can look, and none
        // starts once the stop has refused them. The child takes no lock and the start returns
        // once it runs the program, so the lock is held for the start alone.
        std::lock_guard lock(running.mu);
        if (running.refused_locked()) return tl::unexpected(spawn_error(spec, ECANCELED));
        child.open_file_limit = running.open_file_limit;
        // No signal reaches the child before it has reset every handler. A set with every bit
        // (not sigfillset's) covers the real-time signals too.
        sigset_t all;
        std::memset(&all, 0xff, sizeof all);
        sigset_t old_mask;
        ::pthread_sigmask(SIG_SETMASK, &all, &old_mask);
        pid = start_child(child);
        start_errno = errno;
        ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
        if (pid > 0) {
            // The child made its group before exec, which the start waited for; again here, where
            // a sanitizer's runtime turns the start into a fork that does not wait.
            ::setpgid(pid, pid);
            running.pids.emplace(pid, putting_back_here > 0);
            watch_command(pid);
        }
    }
    if (pid < 0) return tl::unexpected(spawn_error(spec, start_errno));
    report.write.reset();
    // A program that could not be started is a Spawn error, never an exit code 127.
    if (const int err = read_child_report(report.read)) {
        forget_command(pid);
        waitpid_retry(pid, nullptr, 0);
        return tl::unexpected(spawn_error(spec, err));
    }
    const RegisteredCommand registered(pid);
    const auto deadline = deadline_after(spec.timeout);
    out_pipe.write.reset();
    err_pipe.write.reset();

    Stream out;
    out.fd = std::move(out_pipe.read);
    Stream err;
    err.fd = std::move(err_pipe.read);
    if (spec.stdout_sink) out.sink = &spec.stdout_sink;
    Fd pidfd = open_pidfd(pid);
    std::size_t room = spec.output_max;
    bool too_much = false;

    // One loop drains both pipes and watches the child. After the child has exited it reads on
    // to end of file, but only for a moment and never past the deadline: a process the program
    // left holding the pipes must not hold the caller. The child is reaped only once the loop is
    // over, so that its group can still be ended then (see exited_unreaped).
    bool exited = false;
    bool reaped = false;
    Clock::time_point leftover_end = Clock::time_point::max();
    int status = 0;
    int wait_errno = 0;
    int backoff_ms = 1;
    for (;;) {
        if (!exited) {
            const int r = exited_unreaped(pid);
            if (r > 0) {
                exited = true;
                pidfd.reset();
                leftover_end = deadline_after(kLeftoverWait);
            } else if (r < 0) {
                wait_errno = errno;
                break;
            }
        }
        if (exited && !out.fd.valid() && !err.fd.valid()) break;
        // A stop window that ends before the command's own limit ends the command with it, as
        // one killed by the stop.
        const auto stop = stop_deadline();
        const bool stop_first = stop && *stop <= deadline;
        const auto until = std::min(stop_first ? *stop : deadline, leftover_end);
        if (Clock::now() >= until) {
            if (!exited && stop_first) {
                kill_and_reap(pid, &status);
                exited = true;
                reaped = true;
            }
            break;
        }

        pollfd fds[4];
        nfds_t n = 0;
        Stream* streams[2] = {nullptr, nullptr};
        for (Stream* s : {&out, &err}) {
            if (!s->fd.valid()) continue;
            streams[n] = s;
            fds[n++] = pollfd{s->fd.get(), POLLIN, 0};
        }
        const nfds_t stream_count = n;
        if (!exited && pidfd.valid()) fds[n++] = pollfd{pidfd.get(), POLLIN, 0};
        // Before the stop, a wait up to the command's own limit wakes when the stop begins.
        const int bell = stop ? -1 : running.stop_bell.read.get();
        if (!stop && bell >= 0) fds[n++] = pollfd{bell, POLLIN, 0};

        int wait_ms = millis_until(until);
        if (!stop && bell < 0) wait_ms = std::min(wait_ms, 100);
        if (!exited && !pidfd.valid()) {
            wait_ms = std::min(wait_ms, backoff_ms);
            backoff_ms = std::min(backoff_ms * 2, 50);
        }
        if (::poll(fds, n, wait_ms) < 0) {
            if (errno == EINTR) continue;
            wait_errno = errno;
            break;
        }
        try {
            for (nfds_t i = 0; i < stream_count && !too_much; ++i) {
                if (fds[i].revents != 0) too_much = !drain(*streams[i], room);
            }
        } catch (...) {
            // The output's consumer failed (out of memory): the command ends with the call.
            kill_and_reap(pid);
            throw;
        }
        if (too_much) break;
    }

    if (wait_errno != 0) {
        // ECHILD means someone else reaped the child: its pid is no longer ours to signal.
        if (wait_errno != ECHILD) kill_and_reap(pid);
        return tl::unexpected(spawn_error(spec, wait_errno));
    }
    // Whatever ends the call, nothing of the command's process group outlives it: what the program
    // started without a session of its own (a service's master makes one) is ended with it.
    if (too_much) {
        // Ended as on a time-out, whether the program still writes or has exited and left a
        // process writing on.
        if (!reaped) kill_and_reap(pid);
        return tl::unexpected(output_limit_error(spec));
    }
    if (!exited) {
        kill_and_reap(pid);
        CommandError e;
        e.kind = CommandError::Kind::Timeout;
        e.program = spec.program;
        e.args = join_args(spec.args);
        e.secs = whole_seconds(spec.timeout);
        return tl::unexpected(std::move(e));
    }
    if (!reaped) {
        const bool held = out.fd.valid() || err.fd.valid();
        kill_and_reap(pid, &status);
        if (held) {
            // The program's answer is its exit status and what it wrote, which the pipes hold by
            // now (no more than a pipe's buffer, a megabyte at most); whoever held them on is not
            // waited for, nor read on (one with a session of its own may still be writing).
            for (Stream* s : {&out, &err}) {
                if (s->fd.valid() && !drain(*s, room, kPipeBufferMax)) return tl::unexpected(output_limit_error(spec));
                s->close();
            }
            log::warn(log::kUtils, "{} exited leaving a process that held its output; its process group was ended",
                      spec.program);
        }
    }

    for (const Stream* s : {&out, &err}) {
        if (s->read_errno != 0) return tl::unexpected(spawn_error(spec, s->read_errno));
    }
    CommandOutput result;
    // Program output can be large (a state listing runs to hundreds of megabytes): see OutputBlocks.
    result.stdout_text = out.bytes.take_text();
    result.stderr_text = err.bytes.take_text();
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

OutputItems::OutputItems(std::string_view ends, std::function<void(std::string_view item)> item, bool skip_empty)
    : ends_(ends), item_(std::move(item)), skip_empty_(skip_empty) {
    for (const char c : ends_) is_end_[static_cast<unsigned char>(c)] = true;
}

std::size_t OutputItems::find_end(std::string_view piece) const {
    // One end (a line feed): memchr.
    if (ends_.size() == 1) return piece.find(ends_[0]);
    for (std::size_t i = 0; i < piece.size(); ++i) {
        if (is_end_[static_cast<unsigned char>(piece[i])]) return i;
    }
    return std::string_view::npos;
}

void OutputItems::feed(std::string_view piece) {
    for (;;) {
        const auto end = find_end(piece);
        if (end == std::string_view::npos) break;
        const std::string_view last = piece.substr(0, end);
        piece.remove_prefix(end + 1);
        if (partial_.empty()) {
            if (!last.empty() || !skip_empty_) item_(last);
        } else {
            partial_.append(last);
            item_(partial_);
            partial_.clear();
        }
    }
    partial_.append(piece);
}

void OutputItems::finish() {
    // Output that ends with its end has no item after it.
    if (!partial_.empty()) item_(partial_);
    std::string().swap(partial_);
}

OutputSink OutputItems::sink() {
    return [this](std::string_view piece) { feed(piece); };
}

void keep_open_file_limit_for_commands(const rlimit& limit) {
    auto& running = running_commands();
    std::lock_guard lock(running.mu);
    running.open_file_limit = limit;
}

StopBegun begin_stop(std::chrono::nanoseconds window) {
    auto& running = running_commands();
    std::lock_guard lock(running.mu);
    running.stop_at_locked(deadline_after(window));
    running.ring_stop_bell_locked();
    StopBegun begun;
    begun.ended = running.end_locked(false);
    begun.putting_back = running.pids.size() - begun.ended;
    return begun;
}

std::optional<std::chrono::steady_clock::time_point> stop_deadline() {
    auto& running = running_commands();
    std::lock_guard lock(running.mu);
    return running.stop_at;
}

std::optional<std::chrono::steady_clock::time_point> stop_begun() {
    auto& running = running_commands();
    std::lock_guard lock(running.mu);
    return running.stop_began;
}

void refuse_commands() {
    auto& running = running_commands();
    std::lock_guard lock(running.mu);
    running.stop_at_locked(Clock::now());
    running.ring_stop_bell_locked();
    running.end_locked(true);
}

int signal_service(std::int32_t pid, int sig, int pidfd) {
    auto& running = running_commands();
    std::lock_guard lock(running.mu);
    if (running.refused_locked()) return ECANCELED;
    // kill() takes 0 and below for process groups (the daemon's own among them), and pid 0 is the
    // kernel in FreeBSD's process table: no service is there.
    if (pid <= 0) return ESRCH;
#if defined(SYS_pidfd_send_signal)
    if (pidfd >= 0) return ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0 ? 0 : errno;
#else
    (void)pidfd;
#endif
    return ::kill(pid, sig) == 0 ? 0 : errno;
}

tl::expected<std::string, CommandError> run_command(const CommandSpec& spec) {
    auto result = run_command_output(spec);
    if (!result) return tl::unexpected(std::move(result.error()));
    if (result->code != 0) {
        CommandError e;
        e.kind = CommandError::Kind::NonZero;
        e.program = spec.program;
        e.args = join_args(spec.args);
        e.code = result->code;
        e.stderr_text = std::move(result->stderr_text);
        return tl::unexpected(std::move(e));
    }
    return std::move(result->stdout_text);
}

}  // namespace zelkor::utils
