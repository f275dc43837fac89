/*
 * Runs the host's sysctl and kldload programs with a time limit and turns their failures into
 * errors. The short forms use the standard program paths. A kldload whose standard error says the
 * module is already loaded counts as success.
 */
#include "utils/freebsd/kernel.hpp"

#include <fmt/format.h>

#include "utils/command.hpp"
#include "utils/log.hpp"
#include "utils/secret_text.hpp"

namespace zelkor::utils::freebsd {

Status set_sysctl(const std::string& name, std::int32_t value) { return set_sysctl(name, value, kSysctlPath); }

Status load_kernel_module(const std::string& name) { return load_kernel_module(name, kKldloadPath); }

Status set_sysctl(const std::string& name, std::int32_t value, const std::string& sysctl_program,
                  std::chrono::nanoseconds timeout) {
    // The setting goes as one argument: name "kern.x" with value 1 gives "kern.x=1".
    const auto result = run_command(CommandSpec{sysctl_program, {fmt::format("{}={}", name, value)}, timeout});
    if (!result) {
        return fail(fmt::format("Failed to set sysctl {}={}: {}", name, value, display_command_error(result.error())));
    }
    log::info(log::kFreebsd, "sysctl {}={}", name, value);
    return {};
}

Status load_kernel_module(const std::string& name, const std::string& kldload_program,
                          std::chrono::nanoseconds timeout) {
    // run_command_output gives the exit code and standard error, so a non-zero exit can be judged
    // by its text; only a failure of the run itself is passed on as is.
    const auto result = run_command_output(CommandSpec{kldload_program, {name}, timeout});
    if (!result) return fail(to_error(result.error()));
    if (result->code == 0) return {};
    if (result->stderr_text.find("module already loaded") != std::string::npos) {
        log::info(log::kFreebsd, "Kernel module {} already loaded", name);
        return {};
    }
    // Standard error is cut to kProgramOutputMax before it goes into the message.
    return fail(
        fmt::format("Failed to load kernel module {}: {}", name, cut_text(result->stderr_text, kProgramOutputMax)));
}

}  // namespace zelkor::utils::freebsd
