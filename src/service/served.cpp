#include "service/served.hpp"

#include <unistd.h>

#include "service/pid.hpp"
#include "utils/digest.hpp"
#include "utils/fs.hpp"

namespace zelkor::service {
namespace {

// Readable by the daemon only, like the configurations it stands for.
constexpr mode_t kRecordMode = 0600;

// The record as it stands; a record that is there but cannot be read counts as none, and says so.
std::optional<std::string> read_record(const std::string& path, std::string_view log_target) {
    auto text = utils::read_own_file(path);
    if (!text) {
        log::warn(log_target, "Failed to read {}: {}", path, text.error().message);
        return std::nullopt;
    }
    return std::move(*text);
}

}  // namespace

std::string served_digest(const std::vector<std::string>& files, std::optional<std::int32_t> pid) {
    std::string all;
    if (pid) all += "pid" + std::string(1, '\0') + std::to_string(*pid) + '\0';
    for (const auto& path : files) {
        // A file that is not there, or not a regular file of the daemon's, counts as absent.
        auto content = utils::read_own_file(path);
        all += path + '\0' +
               (content && *content ? std::to_string((*content)->size()) + '\0' + **content : std::string("-")) + '\0';
    }
    return utils::sha256_hex(all);
}

ServedRecord::ServedRecord(std::string path, std::string_view log_target)
    : path_(std::move(path)), log_target_(log_target) {}

Status ServedRecord::record(const std::vector<std::string>& files, std::optional<std::int32_t> pid) const {
    auto st = utils::write_atomic_with_mode(path_, served_digest(files, pid) + "\n", kRecordMode);
    if (st) return st;
    if (pid) {
        log::warn(log_target_, "Failed to record what pid {} was started on: {}", *pid, st.error().message);
    } else {
        log::warn(log_target_, "{}", st.error().message);
    }
    return st;
}

Status ServedRecord::record_started(const std::string& pid_file, const std::vector<std::string>& files) const {
    if (const auto pid = read_pid_file(pid_file); pid && *pid > 0) return record(files, *pid);
    return {};
}

void ServedRecord::drop() const { ::unlink(path_.c_str()); }

bool ServedRecord::matches(const std::vector<std::string>& files, std::optional<std::int32_t> pid) const {
    const auto text = read_record(path_, log_target_);
    return text && *text == served_digest(files, pid) + "\n";
}

std::optional<std::string> ServedRecord::saved() const { return read_record(path_, log_target_); }

void ServedRecord::restore(const std::string& saved) const {
    if (auto st = utils::write_atomic_with_mode(path_, saved, kRecordMode); !st) {
        log::warn(log_target_, "{}", st.error().message);
    }
}

}  // namespace zelkor::service
