/*
 * File helpers behind IntentRecord: where a record sits beside the LKG file, and how it is
 * written, removed and tested for absence.
 */
#include "service/intent.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "utils/fs.hpp"

namespace zelkor::service {

std::string path_beside(const std::string& lkg_path, std::string_view file_name) {
    const auto slash = lkg_path.rfind('/');
    // A path without a slash gives the bare file name, in the current directory.
    return (slash == std::string::npos ? std::string() : lkg_path.substr(0, slash + 1)) + std::string(file_name);
}

Status write_record_file(const std::string& path, std::string_view text, std::optional<mode_t> mode) {
    return mode ? utils::write_atomic_with_mode(path, text, *mode) : utils::write_atomic(path, text);
}

void remove_record_file(std::string_view log_target, const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        log::warn(log_target, "Failed to remove {}: {}", path, errno_text(errno));
    }
}

bool record_file_absent(const std::string& path) {
    // Any lstat failure other than ENOENT, such as EACCES, reads as present, leaving the reader to
    // report it.
    struct stat st {};
    // A link there is something, which its reader refuses by name.
    return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace zelkor::service
