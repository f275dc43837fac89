#include "utils/problems.hpp"

#include <fmt/format.h>

namespace zelkor::utils {

std::optional<std::string> ProblemList::joined() const {
    if (kept_.empty()) return std::nullopt;
    std::string text;
    for (const auto& problem : kept_) {
        if (!text.empty()) text += "; ";
        text += problem;
    }
    if (more_ > 0) text += fmt::format("; and {} more problem{}", more_, more_ == 1 ? "" : "s");
    return text;
}

}  // namespace zelkor::utils
