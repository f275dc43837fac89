#pragma once
// Running programs on the stand-in FreeBSD host (tests/host/enter) from a test.

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../support/build_paths.hpp"
#include "utils/command.hpp"
#include "utils/fs.hpp"

namespace zelkor::testing {

inline const std::string kHostDir = ZELKOR_HOST_DIR;
inline const std::string kDriverDir = ZELKOR_DRIVER_DIR;

// Why the stand-in host cannot be entered here, or nothing when it can.
inline std::optional<std::string> host_unavailable() {
    if (::geteuid() != 0) return "the stand-in host needs root (unshare -m and mounts)";
    if (!utils::is_executable("/usr/bin/unshare")) return "unshare is not installed";
    auto probe = utils::run_command_output({"/usr/bin/unshare", {"-m", "--propagation", "private", "/bin/true"},
                                            std::chrono::seconds(30)});
    if (!probe || probe->code != 0) {
        return "unshare -m does not work here: " + (probe ? probe->stderr_text : utils::display_command_error(probe.error()));
    }
    return std::nullopt;
}

// Runs `command` inside the stand-in host with its state in `state` and the private directories
// seeded from `seed`.
inline utils::CommandOutput run_on_host(const std::string& state, const std::optional<std::string>& seed,
                                        const std::vector<std::string>& command) {
    std::vector<std::string> args{"--state", state};
    if (seed) args.insert(args.end(), {"--seed", *seed});
    args.push_back("--");
    args.insert(args.end(), command.begin(), command.end());
    auto out = utils::run_command_output({kHostDir + "/enter", args, std::chrono::seconds(120)});
    if (!out) return utils::CommandOutput{"", utils::display_command_error(out.error()), -1};
    return *out;
}

// Every argument vector the stand-ins were called with, program name first.
inline std::vector<std::vector<std::string>> call_log(const std::string& state) {
    std::vector<std::vector<std::string>> calls;
    std::ifstream in(state + "/calls.log");
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) calls.push_back(nlohmann::json::parse(line).get<std::vector<std::string>>());
    }
    return calls;
}

}  // namespace zelkor::testing
