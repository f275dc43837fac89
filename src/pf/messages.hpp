#pragma once
// The validators collect every problem and report them as one text.

#include <optional>
#include <string>
#include <vector>

namespace zelkor::pf {

// Nothing for no messages, else the messages joined by "; ".
inline std::optional<std::string> join_messages(const std::vector<std::string>& messages) {
    if (messages.empty()) return std::nullopt;
    std::string text;
    for (const auto& m : messages) {
        if (!text.empty()) text += "; ";
        text += m;
    }
    return text;
}

}  // namespace zelkor::pf
