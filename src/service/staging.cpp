/*
 * Walks a directory tree once and collects the regular files whose names end in .next or .tmp,
 * then removes them one by one. Each removal and each failure is logged; an error during the walk
 * ends it with a warning.
 */
#include "service/staging.hpp"

#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "utils/log.hpp"

namespace zelkor::service {
namespace {

bool is_staging_name(std::string_view name) {
    for (std::string_view suffix : {".next", ".tmp"}) {
        // The name must be longer than the suffix, so "a.tmp" matches but a file named just ".tmp"
        // is kept, as is "a.tmp.bak".
        if (name.size() > suffix.size() && name.substr(name.size() - suffix.size()) == suffix) return true;
    }
    return false;
}

}  // namespace

void sweep_staging_files(const std::string& dir) {
    namespace fs = std::filesystem;
    std::error_code ec;
    std::vector<fs::path> doomed;
    // Collected first: removing entries while the iterator walks the directory is unspecified.
    fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
        // symlink_status looks at the entry itself, so a link named x.tmp is not a regular file
        // here and is never collected.
        const auto status = it->symlink_status(ec);
        if (ec) break;
        if (fs::is_regular_file(status) && is_staging_name(it->path().filename().native())) doomed.push_back(it->path());
    }
    // A missing directory is not warned about; whatever was collected before any error is still
    // removed.
    if (ec && ec != std::errc::no_such_file_or_directory) {
        log::warn(log::kDaemon, "Staging files under {} not all examined: {}", dir, ec.message());
    }
    for (const auto& path : doomed) {
        std::error_code removed;
        // A file that vanished since the walk gives false with no error code and is passed over
        // silently.
        if (fs::remove(path, removed)) {
            log::info(log::kDaemon, "Removed leftover staging file {}", path.string());
        } else if (removed) {
            log::warn(log::kDaemon, "Failed to remove leftover staging file {}: {}", path.string(), removed.message());
        }
    }
}

}  // namespace zelkor::service
