#pragma once
// Pid files and process probes through /bin/kill and /bin/ps.

#include <cstdint>
#include <optional>
#include <string>

namespace zelkor::service {

inline constexpr const char* kKillPath = "/bin/kill";
inline constexpr const char* kPsPath = "/bin/ps";

// The programs the probes run; tests put stand-ins here.
struct ProbePrograms {
    std::string kill = kKillPath;
    std::string ps = kPsPath;
};

// The trimmed content of the file as a signed 32-bit decimal number (optional sign), or nothing.
std::optional<std::int32_t> read_pid_file(const std::string& path);
// The file holds a pid; the process itself is not probed.
bool pid_file_present(const std::string& path);
// A probe that cannot run counts the process as alive.
bool pid_alive(std::int32_t pid);
bool pid_alive(std::int32_t pid, const ProbePrograms& programs);
// The pid of the pid file when that process is alive and its command line contains `program`;
// when ps cannot run, the pid is taken on trust.
std::optional<std::int32_t> find_running_pid(const std::string& pid_file, const std::string& program);
std::optional<std::int32_t> find_running_pid(const std::string& pid_file, const std::string& program,
                                             const ProbePrograms& programs);

}  // namespace zelkor::service
