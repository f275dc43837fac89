#pragma once
// The command runner as a value: code that runs host programs takes one, so tests can hand it a
// fake and check argument vectors without running anything.

#include <functional>
#include <string>

#include <tl/expected.hpp>

#include "utils/command.hpp"

namespace zelkor::utils {

struct CommandRunner {
    std::function<tl::expected<std::string, CommandError>(const CommandSpec&)> run;
    std::function<tl::expected<CommandOutput, CommandError>(const CommandSpec&)> run_output;
};

// run_command and run_command_output.
const CommandRunner& system_command_runner();

}  // namespace zelkor::utils
