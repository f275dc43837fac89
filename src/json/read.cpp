/*
 * Builds the error texts for the generic record reader. Each ReadContext failure method formats a
 * message, stores it as the context's error and returns false, so a rule can return the call
 * directly. Field and variant lists come from expected_names, found values are cut short while a
 * secret field is read, and keys go through utils::shown_value before they are shown.
 */
#include "json/read.hpp"

#include <fmt/format.h>

#include "utils/secret_text.hpp"

namespace zelkor::json {

// Two names are joined with "or"; three or more become a comma list, e.g. {"a","b","c"} gives "one
// of `a`, `b`, `c`".
std::string expected_names(std::span<const std::string_view> names) {
    switch (names.size()) {
        case 0: return "nothing";
        case 1: return fmt::format("`{}`", names[0]);
        case 2: return fmt::format("`{}` or `{}`", names[0], names[1]);
        default: break;
    }
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("`{}`", names[i]);
    }
    return out;
}

// A later failure replaces any text stored before it.
bool ReadContext::fail(std::string text) {
    error_ = std::move(text);
    return false;
}
namespace {

// The words for a value found are its kind, then the value quoted with ` or " ("integer `5`",
// "string \"a\""); a secret's value is left out, whatever its type.
std::string_view found_words(std::string_view found, bool secret) {
    // For "integer `5`" the first quote is at 8, so substr(0, 7) keeps "integer" and also drops
    // the space before the quote. Text with no quote is kept whole.
    if (!secret) return found;
    const auto quote = found.find_first_of("`\"");
    if (quote == std::string_view::npos || quote == 0) return found;
    return found.substr(0, quote - 1);
}

}  // namespace

bool ReadContext::invalid_type(std::string_view found, std::string_view expected) {
    return fail(fmt::format("invalid type: {}, expected {}", found_words(found, secret), expected));
}
bool ReadContext::invalid_value(std::string_view found, std::string_view expected) {
    return fail(fmt::format("invalid value: {}, expected {}", found_words(found, secret), expected));
}
bool ReadContext::invalid_length(std::size_t length, std::string_view expected) {
    return fail(fmt::format("invalid length {}, expected {}", length, expected));
}
bool ReadContext::missing_field(std::string_view name) { return fail(fmt::format("missing field `{}`", name)); }
bool ReadContext::duplicate_field(std::string_view name) { return fail(fmt::format("duplicate field `{}`", name)); }
bool ReadContext::unknown_field(std::string_view key, std::span<const std::string_view> names) {
    const std::string shown = utils::shown_value(key);
    if (names.empty()) return fail(fmt::format("unknown field `{}`, there are no fields", shown));
    return fail(fmt::format("unknown field `{}`, expected {}", shown, expected_names(names)));
}
bool ReadContext::unknown_variant(std::string_view name, std::span<const std::string_view> names) {
    const std::string shown = utils::shown_value(name);
    if (names.empty()) return fail(fmt::format("unknown variant `{}`, there are no variants", shown));
    return fail(fmt::format("unknown variant `{}`, expected {}", shown, expected_names(names)));
}

std::string ReadContext::surplus_expectation(std::size_t field_count) const {
    // Set-aside members count against the field count: 1 gives "1 element in sequence", 3 gives "3
    // elements in sequence".
    if (!buffered) return "fewer elements in array";
    return field_count == 1 ? std::string("1 element in sequence") : fmt::format("{} elements in sequence", field_count);
}

namespace detail {

std::string struct_expectation(std::string_view name) { return fmt::format("struct {}", name); }

// The plural "s" is left off only for one field, e.g. "struct X with 1 element".
std::string struct_length_expectation(std::string_view name, std::size_t field_count) {
    return fmt::format("struct {} with {} element{}", name, field_count, field_count == 1 ? "" : "s");
}

}  // namespace detail

}  // namespace zelkor::json
