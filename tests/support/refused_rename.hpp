#pragma once
// A file system that refuses to rename given paths. The daemon moves whatever stands in the way
// of its own files aside by a rename, so a directory alone no longer makes a save fail; a test of
// a save that fails refuses that rename too, as a disk that takes no more changes would. No file
// system refuses one rename and allows the next on cue, so this program puts its own `rename` in
// place of the C library's: the daemon's code is a shared library, and its calls reach the
// definition in the program first (refused_rename_hook.hpp). Every other rename goes through to
// the C library's.

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace zelkor::testing {

namespace refused_rename_detail {
inline std::mutex guard;
inline std::set<std::string, std::less<>> sources;
}  // namespace refused_rename_detail

// While it lives, a rename from any of the given paths fails with EIO.
class RefusedRenames {
public:
    RefusedRenames() = default;
    explicit RefusedRenames(std::initializer_list<std::string> from) {
        for (const auto& f : from) refuse(f);
    }
    ~RefusedRenames() {
        const std::lock_guard lock(refused_rename_detail::guard);
        refused_rename_detail::sources.clear();
    }
    RefusedRenames(const RefusedRenames&) = delete;
    RefusedRenames& operator=(const RefusedRenames&) = delete;

    void refuse(std::string from) {
        const std::lock_guard lock(refused_rename_detail::guard);
        refused_rename_detail::sources.insert(std::move(from));
    }
    void allow(const std::string& from) {
        const std::lock_guard lock(refused_rename_detail::guard);
        refused_rename_detail::sources.erase(from);
    }
};

}  // namespace zelkor::testing
