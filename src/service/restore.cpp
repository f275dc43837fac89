#include "service/restore.hpp"

#include "utils/log.hpp"
#include "utils/log_text.hpp"
#include "utils/secret_text.hpp"

namespace zelkor::service {

std::string restore_failed(std::string_view target, std::string text) {
    log::warn(target, "{}", text);
    return text;
}

std::string restore_failed_line(std::string_view target, std::string_view text) {
    std::string line;
    log::append_visible(line, utils::cut_text(text, utils::kProgramOutputMax));
    return restore_failed(target, std::move(line));
}

}  // namespace zelkor::service
