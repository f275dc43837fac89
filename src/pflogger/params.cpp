/*
 * Turns the text of a numeric parameter into an unsigned 64-bit value and reads the
 * "edge-get-pfloggs" params from either JSON form through json::read. parse_u64_text returns the
 * first problem's message, or null on success.
 */
#include "pflogger/params.hpp"

#include <limits>

namespace zelkor::pflogger {

const char* parse_u64_text(std::string_view text, std::uint64_t& out) {
    constexpr std::string_view kBlanks = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return "cannot parse integer from empty string";
    // Blanks are cut from both ends, so " 42\n" is read as "42".
    text = text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
    // A lone sign is a digit that is not one.
    if (text.size() > 1 && text.front() == '+') text.remove_prefix(1);
    std::uint64_t value = 0;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    for (const char c : text) {
        if (c < '0' || c > '9') return "invalid digit found in string";
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // value*10+digit fits only while value <= (kMax-digit)/10. With value 1844674407370955161,
        // digit 5 passes (giving kMax) and digit 6 is refused.
        if (value > (kMax - digit) / 10) return "number too large to fit in target type";
        value = value * 10 + digit;
    }
    // `out` is written only on success.
    out = value;
    return nullptr;
}

json::ReadResult<GetPflogsParams> read_get_pflogs_params(const nlohmann::json& params) {
    return json::read<GetPflogsParams>(params);
}

json::ReadResult<GetPflogsParams> read_get_pflogs_params(const json::TextValue& params) {
    return json::read<GetPflogsParams>(params);
}

}  // namespace zelkor::pflogger
