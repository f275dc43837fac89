#include "service/pid.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "utils/command.hpp"
#include "utils/log.hpp"

namespace zelkor::service {
namespace {

std::optional<std::string> read_whole_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            text.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            ::close(fd);
            return std::nullopt;
        }
    }
    ::close(fd);
    return text;
}

std::string_view trim(std::string_view s) {
    constexpr std::string_view kBlank = " \t\n\r\f\v";
    const auto first = s.find_first_not_of(kBlank);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(kBlank) - first + 1);
}

std::optional<std::int32_t> parse_i32(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    // Accumulated as a negative number so that INT32_MIN fits.
    std::int64_t value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 - (c - '0');
        if (value < INT32_MIN) return std::nullopt;
    }
    if (!negative) {
        if (value < -INT32_MAX) return std::nullopt;
        value = -value;
    }
    return static_cast<std::int32_t>(value);
}

utils::CommandSpec probe(const std::string& program, std::vector<std::string> args) {
    return utils::CommandSpec{program, std::move(args), utils::kCommandTimeout};
}

}  // namespace

std::optional<std::int32_t> read_pid_file(const std::string& path) {
    const auto text = read_whole_file(path);
    if (!text) return std::nullopt;
    return parse_i32(trim(*text));
}

bool pid_file_present(const std::string& path) { return read_pid_file(path).has_value(); }

bool pid_alive(std::int32_t pid) { return pid_alive(pid, ProbePrograms{}); }

bool pid_alive(std::int32_t pid, const ProbePrograms& programs) {
    const auto result = utils::run_command_output(probe(programs.kill, {"-0", std::to_string(pid)}));
    if (!result) {
        log::warn(log::kService, "Failed to probe pid {}: {}", pid, utils::display_command_error(result.error()));
        return true;
    }
    return result->code == 0;
}

std::optional<std::int32_t> find_running_pid(const std::string& pid_file, const std::string& program) {
    return find_running_pid(pid_file, program, ProbePrograms{});
}

std::optional<std::int32_t> find_running_pid(const std::string& pid_file, const std::string& program,
                                             const ProbePrograms& programs) {
    const auto pid = read_pid_file(pid_file);
    if (!pid || *pid <= 0) return std::nullopt;
    if (!pid_alive(*pid, programs)) return std::nullopt;

    const auto result =
        utils::run_command_output(probe(programs.ps, {"-p", std::to_string(*pid), "-o", "command="}));
    if (!result) {
        log::warn(log::kService, "Failed to identify pid {}: {}", *pid, utils::display_command_error(result.error()));
        return pid;
    }
    if (result->code != 0) return std::nullopt;
    if (result->stdout_text.find(program) == std::string::npos) return std::nullopt;
    return pid;
}

}  // namespace zelkor::service
