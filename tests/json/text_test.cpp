/*
 * Table-driven checks of two text helpers: format_float's layout of doubles and quote_debug's
 * quoting of byte strings. Each row pairs an input with its exact expected text, and that text
 * labels the row when it fails.
 */
#include "json/text.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace zelkor::json {
namespace {

TEST(FormatFloat, ShortestRoundTripLayout) {
    struct Case {
        double value;
        const char* text;
    };
    // Whole numbers keep a ".0". Plain notation holds up to 1e15 and switches to exponent form at
    // 1e16; small values stay plain down to 0.00001 and switch at 1e-6. The literal
    // 9007199254740993.0 has no exact double, so its row expects the nearest stored value.
    const Case cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {5.0, "5.0"},
        {6.0, "6.0"},
        {-1.5, "-1.5"},
        {0.1, "0.1"},
        {100.0, "100.0"},
        {1e15, "1000000000000000.0"},
        {9007199254740993.0, "9007199254740992.0"},
        {1e16, "1e16"},
        {1e20, "1e20"},
        {1.8446744073709552e19, "1.8446744073709552e19"},
        {123.456, "123.456"},
        {0.001234, "0.001234"},
        {0.00001, "0.00001"},
        {1e-6, "1e-6"},
        {1.5e-7, "1.5e-7"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
        {5e-324, "5e-324"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_float(c.value), c.text) << c.text;
}

TEST(QuoteDebug, EscapesQuotesBackslashesAndControls) {
    struct Case {
        std::string in;
        const char* out;
    };
    const Case cases[] = {
        {"plain", "\"plain\""},
        {"", "\"\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"t\tn\nr\r", "\"t\\tn\\nr\\r\""},
        {std::string("nul\0x", 5), "\"nul\\0x\""},
        {"esc\x1b", "\"esc\\u{1b}\""},
        {"del\x7f", "\"del\\u{7f}\""},
        {"c1\xc2\x85", "\"c1\\u{85}\""},
        {"it's caf\xc3\xa9 \xe2\x82\xac", "\"it's caf\xc3\xa9 \xe2\x82\xac\""},
    };
    for (const auto& c : cases) EXPECT_EQ(quote_debug(c.in), c.out) << c.out;
}

}  // namespace
}  // namespace zelkor::json
