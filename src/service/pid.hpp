#pragma once
// Pid files and process probes through /bin/kill and /bin/ps.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// Sends SIGTERM to `pid` and waits until that process has ended, at most `limit`; true once it is
// gone. The end is an event (a pidfd) where the system has one, so nothing sleeps in between:
// the process ends and the caller goes on at once, a zombie nobody reaped yet counting as ended.
// Elsewhere kill(pid, 0) is probed in short, growing steps.
bool terminate_and_wait(std::int32_t pid, std::chrono::milliseconds limit);

// What a service that the daemon started runs on: its pid and the configuration text it read at
// its start, kept in `record` (beside its pid file, so that a reboot clears both). A service
// reads its configuration only when it starts, so a process whose record names it and the text
// now in the LKG file runs exactly that file.
void record_started(const std::string& record, std::int32_t pid, std::string_view text);
bool started_on(const std::string& record, std::int32_t pid, std::string_view text);

}  // namespace zelkor::service
