#pragma once
// Pid files and process probes through /bin/kill and /bin/ps.

#include <cstdint>
#include <optional>
#include <string>

namespace zelkor::service {

std::optional<std::int32_t> read_pid_file(const std::string& path);
bool pid_file_present(const std::string& path);
// A probe that cannot run counts the process as alive.
bool pid_alive(std::int32_t pid);
std::optional<std::int32_t> find_running_pid(const std::string& pid_file, const std::string& program);

}  // namespace zelkor::service
