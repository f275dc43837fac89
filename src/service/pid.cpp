#include "service/pid.hpp"

#include <cstdint>
#include <string_view>

#include "utils/command.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace zelkor::service {
namespace {

utils::CommandSpec probe(const std::string& program, std::vector<std::string> args) {
    return utils::CommandSpec{program, std::move(args), utils::kCommandTimeout};
}

}  // namespace

std::optional<std::int32_t> read_pid_file(const std::string& path) {
    const auto text = utils::read_text_file(path);
    if (!text) return std::nullopt;
    const auto pid = utils::parse_signed(utils::trim(*text), INT32_MIN, INT32_MAX);
    if (!pid) return std::nullopt;
    return static_cast<std::int32_t>(*pid);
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
