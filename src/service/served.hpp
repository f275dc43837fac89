#pragma once
// What a service the daemon runs was confirmed to run, kept on disk so that a start-up can tell
// whether a service that outlived the daemon still runs the files the daemon has on disk.
//
// The record is written once the service was confirmed to have read its files (a start or a
// reload that took) and dropped before anything that may change what it runs. So a record that
// matches the files on disk means the service runs them; a kill between a change and its
// confirmation leaves no record, and the start-up then does not trust the service.
//
// It holds one digest of the files, each by path and content (an absent or unreadable file counts
// as such), and, for a service that reads its files only when it starts, of the pid of the process
// that read them: another process on the same files was not confirmed by the daemon.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.hpp"
#include "utils/log.hpp"

namespace zelkor::service {

// The digest the record holds for `files` (in the order given) and `pid`: 64 hex digits.
std::string served_digest(const std::vector<std::string>& files, std::optional<std::int32_t> pid = std::nullopt);

class ServedRecord {
public:
    // The record at `path`; a failure to write it is logged under `log_target`.
    explicit ServedRecord(std::string path, std::string_view log_target = log::kService);

    // The service (process `pid`, when given) was confirmed to run `files` as they are now. A record
    // that cannot be written is logged and given back: without it the next start-up does not trust
    // the service and puts its files back, so a deploy must not report success over it.
    Status record(const std::vector<std::string>& files, std::optional<std::int32_t> pid = std::nullopt) const;
    // For a service that reads its files only when it starts, once it started: records the process
    // its pid file names as running `files`. Without such a pid nothing is recorded.
    Status record_started(const std::string& pid_file, const std::vector<std::string>& files) const;
    // Before anything that may change what the service runs.
    void drop() const;
    // The record names `files` as they are now (and the process `pid`, when given).
    bool matches(const std::vector<std::string>& files, std::optional<std::int32_t> pid = std::nullopt) const;

    // The record as it stands, for a change that may be taken back: once the service runs the very
    // files it ran before again, restore() writes that record back. Nothing when there is none.
    std::optional<std::string> saved() const;
    void restore(const std::string& saved) const;

    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::string_view log_target_;
};

}  // namespace zelkor::service
