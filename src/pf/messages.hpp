#pragma once
// The validators collect every problem and report them as one text.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace zelkor::pf {

// Every request text a message quotes goes through utils::shown_value: cut with a marker, never
// a private key.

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
