/*
 * Builds the texts a failed start-up restore or a deploy's put-back leaves as a component's
 * status, each logged under `target` and returned. lkg_refused runs the program's own check of the
 * LKG through the runner: a refusal moves the LKG aside and reports it with lkg_moved_aside's
 * text, while a check that gives no answer moves nothing. Text that may carry program output goes
 * through restore_failed_line, which cuts and makes it visible first.
 */
#include "service/restore.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "utils/command.hpp"
#include "utils/log.hpp"
#include "utils/log_text.hpp"
#include "utils/secret_text.hpp"
#include "utils/text.hpp"

namespace zelkor::service {

std::string restore_failed(std::string_view target, std::string text) {
    log::warn(target, "{}", text);
    return text;
}

std::string lkg_moved_aside(const utils::MovedAside& moved) {
    return fmt::format("LKG {} is unusable ({}) and was moved aside as {}: nothing restored, what runs is left as "
                       "it runs",
                       moved.path, moved.why, moved.aside);
}

// Cut to utils::kProgramOutputMax first, then appended with control characters written visibly, so
// program output stays on one log line.
std::string restore_failed_line(std::string_view target, std::string_view text) {
    std::string line;
    log::append_visible(line, utils::cut_text(text, utils::kProgramOutputMax));
    return restore_failed(target, std::move(line));
}

std::optional<std::string> lkg_refused(std::string_view target, const std::string& lkg, const utils::CommandSpec& check,
                                       const utils::CommandRunner& runner,
                                       const std::function<std::string(std::string_view)>& said) {
    // A runner error means the check gave no verdict: the LKG is left where it is and only the
    // failure is reported.
    auto out = runner.run_output(check);
    if (!out) {
        return restore_failed_line(target, fmt::format("Cannot check LKG {}: {}", lkg,
                                                       utils::display_command_error(out.error())));
    }
    // Code 0: the program takes the LKG, so no text is returned and the restore goes on.
    if (out->code == 0) return std::nullopt;
    const std::string command = fmt::format("{} {}", check.program, fmt::join(check.args, " "));
    // Ended by a signal: the program said nothing of the file.
    if (out->code < 0) return restore_failed_line(target, fmt::format("Cannot check LKG {}: {} was killed", lkg, command));
    // The program's stderr is preferred; stdout is used only when stderr trims to nothing.
    std::string_view text = utils::trim(out->stderr_text);
    if (text.empty()) text = utils::trim(out->stdout_text);
    const std::string words = said ? said(text) : std::string(text);
    std::string why;
    log::append_visible(why, utils::cut_text(fmt::format("refused by {} (code {}): {}", command, out->code, words),
                                             utils::kProgramOutputMax));
    // The reason is built before the move, so it travels with the aside record. When the move
    // fails, the LKG stays and the text says why.
    const auto aside = utils::move_aside(lkg, why);
    if (!aside) {
        return restore_failed_line(target, fmt::format("LKG {} is refused ({}) and cannot be moved aside: {}", lkg, why,
                                                       aside.error().message));
    }
    return restore_failed(target, lkg_moved_aside(utils::MovedAside{lkg, *aside, why}));
}

// `back` chooses the level: false logs an error, with `until` placed right after "put back"; true
// logs a warning.
std::string files_back_alone(std::string_view target, bool back, std::string_view files, std::string_view program,
                             std::string_view until) {
    if (!back) {
        auto text = fmt::format("the previous {} files cannot all be put back{}, and no {} was started, reloaded or "
                                "stopped: whether one runs is not known",
                                files, until, program);
        log::error(target, "{}", text);
        return text;
    }
    auto text = fmt::format("the previous {} files are back, and no {} was started, reloaded or stopped: whether one "
                            "runs is not known",
                            files, program);
    log::warn(target, "{}", text);
    return text;
}

// With a master the text names its pid as left running; without one it says the program is not
// running. Both are logged as errors.
std::string previous_files_lost(std::string_view target, std::string_view files, std::string_view program,
                                std::optional<std::int32_t> master) {
    auto text = master ? fmt::format("the previous {} files were lost: {} (pid {}) is left as it runs, neither "
                                     "reloaded nor stopped",
                                     files, program, *master)
                       : fmt::format("the previous {} files were lost: {} is not running", files, program);
    log::error(target, "{}", text);
    return text;
}

}  // namespace zelkor::service
