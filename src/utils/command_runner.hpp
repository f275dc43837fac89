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

// `runner.run` of `spec`, its standard output going to `sink` as it is read. A runner that answers
// with the whole text instead (a test's fake) has its text fed to the sink at once, so that every
// caller reads every runner one way.
tl::expected<void, CommandError> run_streamed(const CommandRunner& runner, CommandSpec spec, OutputSink sink);
// The same through `runner.run_output`, for a caller that reads the exit status and standard error
// itself: the answer's stdout_text stays empty.
tl::expected<CommandOutput, CommandError> run_output_streamed(const CommandRunner& runner, CommandSpec spec,
                                                             OutputSink sink);

}  // namespace zelkor::utils
