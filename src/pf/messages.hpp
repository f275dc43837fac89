#pragma once
// The validators collect every problem and report them as one text.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "utils/problems.hpp"

namespace zelkor::pf {

// Every request text a message quotes goes through utils::shown_value: cut with a marker, never
// a private key.

// Nothing for no messages, else the first few joined by "; " and how many more there were.
inline std::optional<std::string> join_messages(const utils::ProblemList& messages) { return messages.joined(); }

}  // namespace zelkor::pf
