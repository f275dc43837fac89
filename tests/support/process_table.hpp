#pragma once
// The process table as the service lookups read it, for tests that stand in for ps: the lines
// that make a listing whole (the test's own process, which stands for the daemon), and a runner
// on which ps is refused.

#include <fmt/format.h>

#include <string>

#include <tl/expected.hpp>

#include "service/pid.hpp"
#include "utils/command.hpp"
#include "utils/command_runner.hpp"

namespace zelkor::testing {

// The line of a listing that shows the test's own process: a listing without it is no table.
inline std::string own_process_line(service::ProcessColumns columns = service::ProcessColumns::WithCommands) {
    const std::int32_t self = service::pid_as_listed();
    if (columns == service::ProcessColumns::IdsOnly) return fmt::format("{} 1\n", self);
    return fmt::format("{} 1 {} zelkor-test\n", self, self);
}

// For a /bin/sh script that stands in for ps and prints a listing of the full columns: the lines
// of the test (its parent) and of the script itself (the ps the runner started), which a whole
// table shows.
inline constexpr const char* kScriptListsItself = "echo \"$PPID 1 $PPID zelkor-test\"; echo \"$$ $PPID $PPID ps\"";

// The probes of a world of stand-ins in which every process a listing shows lives, in the
// daemon's view of the files: for listings of made-up pids, which the kernel knows nothing of.
inline service::ProbePrograms listed_processes_live(std::string ps = service::kPsPath,
                                                    std::string kill = service::kKillPath) {
    service::ProbePrograms programs{std::move(kill), std::move(ps)};
    programs.alive = [](std::int32_t) { return true; };
    return programs;
}

// What a ps refused by the host gives.
inline utils::CommandError ps_refused(const std::string& ps) {
    return utils::CommandError{utils::CommandError::Kind::NonZero, ps, "-A", 0, 0, 1, "refused"};
}

// `runner` with every run of `ps` refused (ps_refused); every other command goes to `runner`.
inline utils::CommandRunner refusing_ps(const std::string& ps, utils::CommandRunner runner = utils::system_command_runner()) {
    utils::CommandRunner refusing;
    refusing.run = [ps, run = runner.run](const utils::CommandSpec& spec) -> tl::expected<std::string, utils::CommandError> {
        if (spec.program == ps) return tl::unexpected(ps_refused(ps));
        return run(spec);
    };
    refusing.run_output = [ps, run = runner.run_output](
                              const utils::CommandSpec& spec) -> tl::expected<utils::CommandOutput, utils::CommandError> {
        if (spec.program == ps) return tl::unexpected(ps_refused(ps));
        return run(spec);
    };
    return refusing;
}

}  // namespace zelkor::testing
