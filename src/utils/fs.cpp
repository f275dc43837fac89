#include "utils/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "utils/fd.hpp"
#include "utils/log.hpp"

namespace zelkor::utils {
namespace {

constexpr mode_t kDefaultFileMode = 0644;

// The steps of an atomic write; `create_text` names the step that makes the temporary file.
struct WriteSteps {
    const char* create_text;
    std::optional<mode_t> exact_mode;
    InTheWay in_the_way = InTheWay::MoveAside;
};

int write_all(int fd, std::string_view content) {
    while (!content.empty()) {
        const ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

int fchmod_retry(int fd, mode_t mode) {
    while (::fchmod(fd, mode) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

// Makes the rename itself survive a power cut.
int sync_parent_dir(const std::string& path) {
    auto dir = std::filesystem::path(path).parent_path();
    if (dir.empty()) dir = ".";
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    int err = 0;
    // Some file systems cannot sync a directory and say so with EINVAL; nothing more to do there.
    if (::fsync(fd) != 0 && errno != EINVAL) err = errno;
    ::close(fd);
    return err;
}

bool is_directory_at(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Makes room at `path` for a file of the daemon's own: whatever is there goes; a directory, which
// unlink cannot take, is moved aside (when `in_the_way` allows). Gives 0 or the error of the step
// that failed.
int clear_own_path(const std::string& path, InTheWay in_the_way = InTheWay::MoveAside) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return 0;
    const int err = errno;
    if (in_the_way != InTheWay::MoveAside || !is_directory_at(path)) return err;
    auto aside = move_aside(path, "found a directory, not a regular file");
    return aside ? 0 : err;
}

// Creates `path` afresh and fills it. A leftover file (or a symlink planted in its place) is
// removed, never written through: the new file is always ours, created with its final mode.
// Gives 0, or the error of the step `step` names.
int create_afresh(const std::string& path, std::string_view content, const WriteSteps& steps, bool sync,
                  const char*& step) {
    step = steps.create_text;
    if (int err = clear_own_path(path, steps.in_the_way)) return err;
    const mode_t create_mode = steps.exact_mode.value_or(kDefaultFileMode);
    const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_WRONLY, create_mode);
    if (fd < 0) return errno;

    int err = 0;
    step = "write";
    if (steps.exact_mode) {
        // open() applied the umask; the caller asked for exactly these bits.
        err = fchmod_retry(fd, *steps.exact_mode);
        if (err != 0) step = "chmod";
    }
    if (err == 0) err = write_all(fd, content);
    // The data must be on disk before a rename makes it the target, or a crash can leave an
    // empty target behind.
    if (err == 0 && sync && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
    return err;
}

std::string temporary_of(const std::string& path) { return fmt::format("{}.tmp", path); }

Status write_temporary_file(const std::string& path, std::string_view content, const WriteSteps& steps) {
    const std::string tmp = temporary_of(path);
    const char* step = nullptr;
    if (int err = create_afresh(tmp, content, steps, true, step)) {
        return fail(fmt::format("{} {}: {}", step, tmp, errno_text(err)));
    }
    return {};
}

Status rename_temporary(const std::string& path, InTheWay in_the_way = InTheWay::MoveAside) {
    const std::string tmp = temporary_of(path);
    if (in_the_way == InTheWay::LeaveAlone) {
        if (::rename(tmp.c_str(), path.c_str()) != 0) {
            return fail(fmt::format("rename {} -> {}: {}", tmp, path, errno_text(errno)));
        }
    } else if (auto st = replace_own_file(tmp, path); !st) {
        return fail(fmt::format("rename {} -> {}: {}", tmp, path, st.error().message));
    }
    // The new file is in place and every reader sees it; only its survival of a power cut is in
    // doubt. Callers must treat the write as done, or they would undo what is already on disk.
    if (int e = sync_parent_dir(path)) {
        log::warn(log::kUtils, "{} written, but its directory could not be synced: {}", path, errno_text(e));
    }
    return {};
}

Status write_via_temp(const std::string& path, std::string_view content, const WriteSteps& steps) {
    if (auto st = write_temporary_file(path, content, steps); !st) return st;
    return rename_temporary(path, steps.in_the_way);
}

}  // namespace

Status write_atomic(const std::string& path, std::string_view content, InTheWay in_the_way) {
    return write_via_temp(path, content, WriteSteps{"write", std::nullopt, in_the_way});
}

Status write_atomic_with_mode(const std::string& path, std::string_view content, mode_t mode) {
    return write_via_temp(path, content, WriteSteps{"create", mode});
}

Status write_temporary(const std::string& path, std::string_view content) {
    return write_temporary_file(path, content, WriteSteps{"write", std::nullopt});
}

Status replace_with_temporary(const std::string& path) { return rename_temporary(path); }

Status write_new_file(const std::string& path, std::string_view content, mode_t mode) {
    const char* step = nullptr;
    if (int err = create_afresh(path, content, WriteSteps{"create", mode}, false, step)) return fail(errno_text(err));
    return {};
}

Status keep_as(const std::string& path, const std::string& kept) {
    const auto failed = [&](int err) { return fail(fmt::format("Failed to keep {} as {}: {}", path, kept, errno_text(err))); };
    if (const int err = clear_own_path(kept)) return failed(err);
    // linkat without AT_SYMLINK_FOLLOW names a link itself, never what it points at.
    if (::linkat(AT_FDCWD, path.c_str(), AT_FDCWD, kept.c_str(), 0) != 0) return failed(errno);
    return {};
}

Status remove_own_file(const std::string& path, Removal removal) {
    if (const int err = clear_own_path(path)) return fail(errno_text(err));
    if (removal == Removal::Settles) return settle_moved_aside(path);
    return {};
}

Status replace_own_file(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) == 0) return {};
    const int err = errno;
    // A file cannot replace a directory; one at the daemon's own path goes aside instead.
    if (is_directory_at(to) && !is_directory_at(from) && move_aside(to, "found a directory, not a regular file") &&
        ::rename(from.c_str(), to.c_str()) == 0) {
        return {};
    }
    return fail(errno_text(err));
}

namespace {

// The innermost watch of this thread.
thread_local AsideWatch* current_watch = nullptr;

}  // namespace

AsideWatch::AsideWatch() : outer_(current_watch) { current_watch = this; }

AsideWatch::~AsideWatch() { current_watch = outer_; }

std::optional<MovedAside> AsideWatch::at(const std::string& path) const {
    for (auto it = moved_.rbegin(); it != moved_.rend(); ++it) {
        if (it->path == path) return *it;
    }
    return std::nullopt;
}

void tell_watches(MovedAside moved) {
    for (AsideWatch* watch = current_watch; watch != nullptr; watch = watch->outer_) watch->moved_.push_back(moved);
}

std::string moved_aside_mark(const std::string& path) { return fmt::format("{}.moved-aside", path); }

Status settle_moved_aside(const std::string& path) {
    const std::string mark = moved_aside_mark(path);
    if (::unlink(mark.c_str()) == 0) {
        if (const int e = sync_parent_dir(mark)) {
            log::warn(log::kUtils, "{} removed, but its directory could not be synced: {}", mark, errno_text(e));
        }
        return {};
    }
    if (errno == ENOENT) return {};
    return fail(fmt::format("Cannot remove {}: {}", mark, errno_text(errno)));
}

namespace {

// A mark is a line or two; anything longer is no mark of the daemon's.
constexpr std::size_t kMarkMax = 64 * 1024;

Result<std::string> read_to_end(int fd, std::size_t max_bytes);

// Writes the mark of moving `path` aside as `aside`, synced with its directory before the move:
// the move is never on disk without it. Nothing that stands at the mark's own names is moved
// aside (a mark of a mark would have no end): a directory there fails the write.
Status write_mark(const std::string& path, const std::string& aside, std::string_view why) {
    const std::string mark = moved_aside_mark(path);
    const WriteSteps steps{"write", std::nullopt, InTheWay::LeaveAlone};
    Status written = write_temporary_file(mark, fmt::format("{}\n{}\n", aside, why), steps);
    if (written) {
        written = rename_temporary(mark, InTheWay::LeaveAlone);
        if (!written) ::unlink(temporary_of(mark).c_str());
    }
    if (!written) return fail(fmt::format("Cannot record the move aside in {}: {}", mark, written.error().message));
    return {};
}

// What the mark beside `path` tells, if one stands there; an error when one stands there but
// cannot be read.
Result<std::optional<MovedAside>> read_mark(const std::string& path) {
    const std::string mark = moved_aside_mark(path);
    const auto unreadable = [&](const std::string& why) {
        return fail(fmt::format("{} was moved aside, and its mark {} cannot be read: {}", path, mark, why));
    };
    struct stat st {};
    if (::lstat(mark.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::optional<MovedAside>();
        return unreadable(errno_text(errno));
    }
    if (!S_ISREG(st.st_mode)) return unreadable(fmt::format("found {}, not a regular file", own_file_kind(st.st_mode)));
    const Fd fd(::open(mark.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid()) {
        // Gone since the look: settled meanwhile.
        if (errno == ENOENT) return std::optional<MovedAside>();
        return unreadable(errno_text(errno));
    }
    auto text = read_to_end(fd.get(), kMarkMax);
    if (!text) return unreadable(text.error().message);
    const auto eol = text->find('\n');
    if (eol == std::string::npos || eol == 0) return unreadable("it names no aside copy");
    std::string why = text->substr(eol + 1);
    if (why.ends_with('\n')) why.pop_back();
    return std::optional<MovedAside>(MovedAside{path, text->substr(0, eol), std::move(why)});
}

}  // namespace

Result<std::string> move_aside(const std::string& path, std::string_view why) {
    const std::time_t now = std::time(nullptr);
    std::tm utc {};
    char stamp[32] = "";
    if (::gmtime_r(&now, &utc) != nullptr) std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    const std::string base = fmt::format("{}.damaged-{}", path, stamp);
    std::string aside = base;
    // Never over an earlier one: each stays for inspection.
    for (int n = 2;; ++n) {
        struct stat st {};
        if (::lstat(aside.c_str(), &st) != 0) break;  // free, or a name the rename will refuse
        aside = fmt::format("{}-{}", base, n);
    }
    // Nothing to move is no move to remember.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        const int err = errno;
        log::error(log::kUtils, "Failed to move {} aside as {} ({}): {}", path, aside, why, errno_text(err));
        return fail(errno_text(err));
    }
    // Without its mark the move would read as a record never saved: what stands there stays, and
    // its reader cannot tell.
    if (auto marked = write_mark(path, aside, why); !marked) {
        log::error(log::kUtils, "Failed to move {} aside as {} ({}): {}", path, aside, why, marked.error().message);
        return tl::unexpected(std::move(marked.error()));
    }
    if (::rename(path.c_str(), aside.c_str()) != 0) {
        const int err = errno;
        log::error(log::kUtils, "Failed to move {} aside as {} ({}): {}", path, aside, why, errno_text(err));
        // What stands there is read again (and refused again) by every reader: the mark would
        // name a copy that is not there.
        ::unlink(moved_aside_mark(path).c_str());
        return fail(errno_text(err));
    }
    log::warn(log::kUtils, "Moved {} aside as {}: {}", path, aside, why);
    tell_watches({path, aside, std::string(why)});
    return aside;
}

std::string_view own_file_kind(mode_t mode) {
    switch (mode & S_IFMT) {
        case S_IFLNK: return "a symbolic link";
        case S_IFIFO: return "a fifo";
        case S_IFDIR: return "a directory";
        case S_IFSOCK: return "a socket";
        case S_IFCHR: return "a character device";
        case S_IFBLK: return "a block device";
        case S_IFREG: return "a regular file";
        default: return "an unknown kind of file";
    }
}

namespace {

// The one open of a file the daemon reads: a look first, so that nothing but a regular file is
// ever opened (opening a device may act), then the descriptor, opened without waiting (a fifo
// would hold a blocking open until a writer came) and looked at again, since what was looked at
// may have been replaced since. A link is followed only when `follow`. A directory is "found a
// directory, not a regular file", or the operating system's own text when `directory_as_os_text`.
// Nothing when nothing is there; `st` receives what the descriptor holds. `refused_kind` tells
// that the error is the kind of what stands there.
Result<std::optional<Fd>> open_checked(const std::string& path, bool follow, bool directory_as_os_text,
                                       struct stat& st, bool* refused_kind = nullptr) {
    const auto not_regular = [&](mode_t m) {
        if (refused_kind != nullptr) *refused_kind = true;
        if (directory_as_os_text && S_ISDIR(m)) return fail(errno_text(EISDIR));
        return fail(fmt::format("found {}, not a regular file", own_file_kind(m)));
    };
    if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
        if (errno == ENOENT) return std::optional<Fd>();
        return fail(errno_text(errno));
    }
    if (!S_ISREG(st.st_mode)) return not_regular(st.st_mode);
    Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW)));
    if (!fd.valid()) {
        const int e = errno;
        if (e == ENOENT) return std::optional<Fd>();
        // Linux says ELOOP for a link O_NOFOLLOW met, FreeBSD EMLINK.
        if (!follow && (e == ELOOP || e == EMLINK) && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            return not_regular(st.st_mode);
        }
        return fail(errno_text(e));
    }
    if (::fstat(fd.get(), &st) != 0) return fail(errno_text(errno));
    if (!S_ISREG(st.st_mode)) return not_regular(st.st_mode);
    return std::optional<Fd>(std::move(fd));
}

// The rest of `fd`, no further than `max_bytes`: one byte past the bound tells a file that holds
// more; the size it had at the open would not (a file under /proc tells none, and a file may grow
// while it is read).
Result<std::string> read_to_end(int fd, std::size_t max_bytes) {
    std::string content;
    char buf[65536];
    for (;;) {
        const std::size_t room = max_bytes - content.size();
        const std::size_t wanted = room < sizeof buf ? room + 1 : sizeof buf;
        const ssize_t n = ::read(fd, buf, wanted);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(errno_text(errno));
        if (n == 0) break;
        if (content.size() + static_cast<std::size_t>(n) > max_bytes) {
            return fail(fmt::format("holds more than {} bytes", max_bytes));
        }
        content.append(buf, static_cast<std::size_t>(n));
    }
    return content;
}

}  // namespace

Result<std::optional<std::string>> read_own_file(const std::string& path, mode_t* mode) {
    struct stat st {};
    bool refused_kind = false;
    auto opened = open_checked(path, false, false, st, &refused_kind);
    // What the daemon cannot read at its own path would stand in its way for good: it goes aside,
    // and the file counts as absent. Only if it cannot be moved is it the error.
    if (!opened && refused_kind && move_aside(path, opened.error().message)) return std::optional<std::string>();
    if (!opened) return tl::unexpected(std::move(opened.error()));
    if (!*opened) {
        // A watch is told of a move aside an earlier read (or start) made: for it nothing here is
        // not "never saved".
        if (current_watch == nullptr) return std::optional<std::string>();
        auto marked = read_mark(path);
        if (!marked) return tl::unexpected(std::move(marked.error()));
        if (*marked) tell_watches(std::move(**marked));
        return std::optional<std::string>();
    }
    if (mode != nullptr) *mode = st.st_mode & 07777;
    auto content = read_to_end((*opened)->get(), std::numeric_limits<std::size_t>::max() - 1);
    if (!content) return tl::unexpected(std::move(content.error()));
    return std::optional<std::string>(std::move(*content));
}

Result<std::optional<Fd>> open_regular_file(const std::string& path, AtLink links, std::uint64_t* size) {
    struct stat st {};
    auto opened = open_checked(path, links == AtLink::Follow, true, st);
    if (opened && *opened && size != nullptr) *size = static_cast<std::uint64_t>(st.st_size);
    return opened;
}

Result<std::optional<std::string>> read_regular_file(const std::string& path, std::size_t max_bytes, AtLink links) {
    auto opened = open_regular_file(path, links);
    if (!opened) return tl::unexpected(std::move(opened.error()));
    if (!*opened) return std::optional<std::string>();
    auto content = read_to_end((*opened)->get(), max_bytes);
    if (!content) return tl::unexpected(std::move(content.error()));
    return std::optional<std::string>(std::move(*content));
}

Status prepare_own_dir(const std::string& root, const std::string& dir, std::optional<mode_t> mode) {
    const std::string prefix = root.ends_with('/') ? root : root + "/";
    if (!dir.starts_with(prefix) || dir.size() == prefix.size()) return fail(errno_text(EINVAL));
    // Each directory from the one below `root` down to `dir`.
    std::vector<std::string> levels;
    for (auto slash = dir.find('/', prefix.size()); slash != std::string::npos; slash = dir.find('/', slash + 1)) {
        if (slash > 0 && dir[slash - 1] != '/') levels.push_back(dir.substr(0, slash));
    }
    if (!dir.ends_with('/')) levels.push_back(dir);
    const auto not_a_directory = [](const std::string& path, mode_t m) {
        return fail(fmt::format("{} is {}, not a directory", path, own_file_kind(m)));
    };
    for (const auto& level : levels) {
        struct stat st {};
        if (::lstat(level.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode)) continue;
            if (!S_ISLNK(st.st_mode)) {
                if (!move_aside(level, fmt::format("found {}, not a directory", own_file_kind(st.st_mode)))) {
                    return not_a_directory(level, st.st_mode);
                }
            } else {
                if (::unlink(level.c_str()) != 0 && errno != ENOENT) return fail(errno_text(errno));
                log::warn(log::kUtils, "Removed the symbolic link {}: the directory is the daemon's own", level);
            }
        } else if (errno != ENOENT) {
            return fail(errno_text(errno));
        }
        if (::mkdir(level.c_str(), 0777) != 0 && errno != EEXIST) return fail(errno_text(errno));
    }
    const Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return fail(errno_text(errno));
    // A link planted above `dir` meanwhile would have sent the open elsewhere.
    for (const auto& level : levels) {
        struct stat st {};
        if (::lstat(level.c_str(), &st) != 0) return fail(errno_text(errno));
        if (!S_ISDIR(st.st_mode)) return not_a_directory(level, st.st_mode);
    }
    if (mode) {
        if (const int e = fchmod_retry(fd.get(), *mode)) return fail(fmt::format("chmod: {}", errno_text(e)));
    }
    return {};
}

Status validate_interface_name(std::string_view name) {
    if (name.empty()) return fail("Interface name is empty");
    if (name.size() > 15) return fail("Interface name too long");
    auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
    bool ok = alnum(name.front());
    for (char c : name) ok = ok && (alnum(c) || c == '-' || c == '_');
    if (!ok) return fail(fmt::format("Invalid interface name: {}", name));
    return {};
}

bool is_executable(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    return (st.st_mode & 0111) != 0;
}

}  // namespace zelkor::utils
