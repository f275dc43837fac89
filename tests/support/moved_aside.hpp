#pragma once
// What the daemon moved out of its way at one of its own paths: the copies kept for inspection
// beside it ("{path}.damaged-{time}").

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace zelkor::testing {

// The moved-aside copies of `path`, in name order.
inline std::vector<std::string> moved_aside(const std::string& path) {
    const std::filesystem::path p(path);
    const std::string prefix = p.filename().string() + ".damaged-";
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(p.parent_path(), ec)) {
        if (entry.path().filename().string().starts_with(prefix)) found.push_back(entry.path().string());
    }
    std::sort(found.begin(), found.end());
    return found;
}

// Removes what earlier cases moved aside from `path`, so that a case finds only its own copy.
inline void clear_moved_aside(const std::string& path) {
    for (const auto& earlier : moved_aside(path)) std::filesystem::remove_all(earlier);
}

// The warning that names both: what stood at `path` and where it went, and why.
inline std::string moved_aside_line(const std::string& path, const std::string& aside, const std::string& reason) {
    return "Moved " + path + " aside as " + aside + ": " + reason;
}

// The failure of a start-up restore whose LKG at `path` was moved aside as `aside`: what the
// component's status says until a deploy succeeds.
inline std::string lkg_moved_aside_text(const std::string& path, const std::string& aside, const std::string& reason) {
    return "LKG " + path + " is unusable (" + reason + ") and was moved aside as " + aside +
           ": nothing restored, what runs is left as it runs";
}

}  // namespace zelkor::testing
