#pragma once
// Files that are there but cannot be read as text, each with the reason the daemon's reader gives
// when it moves one aside from one of its own paths.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zelkor::testing {

struct UnreadableFile {
    const char* kind;
    // Puts a file of this kind at the path, in place of whatever stands there.
    std::function<void(const std::string& path)> make;
    std::string reason;
};

// `not_utf8`: a content of the file's own kind holding a byte that is not UTF-8.
inline std::vector<UnreadableFile> unreadable_files(const std::string& not_utf8) {
    const auto replace = [](const std::string& path) { std::filesystem::remove_all(path); };
    return {
        {"not UTF-8",
         [=](const std::string& path) {
             replace(path);
             std::ofstream(path, std::ios::binary) << not_utf8;
         },
         "stream did not contain valid UTF-8"},
        {"a directory",
         [=](const std::string& path) {
             replace(path);
             std::filesystem::create_directory(path);
         },
         "found a directory, not a regular file"},
        {"a fifo",
         [=](const std::string& path) {
             replace(path);
             if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path);
         },
         "found a fifo, not a regular file"},
        {"a link to a regular file",
         [=](const std::string& path) {
             replace(path);
             std::ofstream(path + ".target") << "";
             std::filesystem::create_symlink(path + ".target", path);
         },
         "found a symbolic link, not a regular file"},
    };
}

}  // namespace zelkor::testing
