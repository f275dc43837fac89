#include "utils/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "utils/log.hpp"

namespace zelkor::utils {
namespace {

constexpr mode_t kDefaultFileMode = 0644;

// The steps of an atomic write; `create_text` names the step that makes the temporary file.
struct WriteSteps {
    const char* create_text;
    std::optional<mode_t> exact_mode;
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

// Creates `path` afresh and fills it. A leftover file (or a symlink planted in its place) is
// removed, never written through: the new file is always ours, created with its final mode.
// Gives 0, or the error of the step `step` names.
int create_afresh(const std::string& path, std::string_view content, const WriteSteps& steps, bool sync,
                  const char*& step) {
    step = steps.create_text;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errno;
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

Status rename_temporary(const std::string& path) {
    const std::string tmp = temporary_of(path);
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        return fail(fmt::format("rename {} -> {}: {}", tmp, path, errno_text(errno)));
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
    return rename_temporary(path);
}

}  // namespace

Status write_atomic(const std::string& path, std::string_view content) {
    return write_via_temp(path, content, WriteSteps{"write", std::nullopt});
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
