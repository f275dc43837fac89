#pragma once
// Small text helpers shared by the readers of files and command output.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace zelkor::utils {

// Whether the two texts are equal when ASCII letters are compared without regard to case.
constexpr bool equals_ignoring_case(std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The next word of `rest` (words are separated by blanks and tabs), which is advanced past it;
// empty once none is left.
std::string_view take_word(std::string_view& rest);

// Strips Unicode white space at both ends.
std::string_view trim(std::string_view s);

// Reads a whole file that must be UTF-8 text. The error carries the system's error text, or
// "stream did not contain valid UTF-8".
Result<std::string> read_text_file(const std::string& path);
// A file of the daemon's own that must be UTF-8 text, read by read_own_file: nothing when no file
// is there. One that is there but is no regular file or is not UTF-8 is moved aside (move_aside)
// and read as nothing; when it cannot be moved, the reason is the error.
Result<std::optional<std::string>> read_text_file_if_present(const std::string& path);

// An unsigned decimal number: an optional '+' then digits only, within `max`.
std::optional<unsigned long long> parse_unsigned(std::string_view s, unsigned long long max);
// A signed decimal number: an optional '+' or '-' then digits only, within [min, max].
std::optional<long long> parse_signed(std::string_view s, long long min, long long max);

}  // namespace zelkor::utils
