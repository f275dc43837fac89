#pragma once
// Parsing message bodies and files into nlohmann::json: objects keep their members in
// ascending byte order with the last of repeated keys, integers beyond the 64-bit ranges become
// floating point, and nesting is bounded so no later recursive walk can run out of stack.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace zelkor::json {

// Arrays and objects may nest this deep; one level more is a parse error.
inline constexpr std::size_t kMaxDepth = 128;

// A UTF-8 byte order mark may open a text (some senders write one); every reader passes over it,
// as parse and check do.
inline constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
// The offset of the text's first value byte: past a byte order mark, when one opens the text.
constexpr std::size_t after_byte_order_mark(std::string_view text) {
    return text.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0;
}

// The value, or an error text "{what} at line {} column {}" (lines from 1, columns in bytes,
// pointing just past the byte that was read last).
tl::expected<nlohmann::json, std::string> parse(std::string_view text);

// Nothing when parse(text) would give a value; otherwise the same error text. Builds no value:
// a text checked here is read in place as a TextValue (json/value.hpp).
std::optional<std::string> check(std::string_view text);

}  // namespace zelkor::json
