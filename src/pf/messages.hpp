#pragma once
// The validators collect every problem and report them as one text.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "utils/problems.hpp"

namespace zelkor::pf {

// How much of an overlong name a message repeats.
inline constexpr std::size_t kShownNameBytes = 64;

// A name for a message: whole when short, else its first kShownNameBytes bytes and its length.
inline std::string shown_name(std::string_view name) {
    if (name.size() <= kShownNameBytes) return std::string(name);
    return fmt::format("{}... ({} bytes)", name.substr(0, kShownNameBytes), name.size());
}

// Nothing for no messages, else the first few joined by "; " and how many more there were.
inline std::optional<std::string> join_messages(const utils::ProblemList& messages) { return messages.joined(); }

}  // namespace zelkor::pf
