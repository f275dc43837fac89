#include "service/restore.hpp"

#include <fmt/format.h>

#include "utils/log.hpp"
#include "utils/log_text.hpp"
#include "utils/secret_text.hpp"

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

std::string restore_failed_line(std::string_view target, std::string_view text) {
    std::string line;
    log::append_visible(line, utils::cut_text(text, utils::kProgramOutputMax));
    return restore_failed(target, std::move(line));
}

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

}  // namespace zelkor::service
