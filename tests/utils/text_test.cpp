#include "utils/text.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelkor::utils {
namespace {

TEST(ParseSigned, NumbersWithinTheRangeOnly) {
    struct Case {
        std::string_view text;
        long long min;
        long long max;
        std::optional<long long> expected;
    };
    const Case cases[] = {
        {"42", 1, INT32_MAX, 42},
        {"+7", 1, INT32_MAX, 7},
        {"-5", -10, 10, -5},
        {"-0", 1, 10, std::nullopt},
        {"-0", 0, 10, 0},
        // A sign below a positive minimum: a pid of -3 is no pid.
        {"-3", 1, INT32_MAX, std::nullopt},
        {"0", 1, INT32_MAX, std::nullopt},
        {"11", -10, 10, std::nullopt},
        {"-11", -10, 10, std::nullopt},
        {"-9223372036854775808", LLONG_MIN, LLONG_MAX, LLONG_MIN},
        {"9223372036854775808", LLONG_MIN, LLONG_MAX, std::nullopt},
        {"5", -10, -1, std::nullopt},
        {"-2", -10, -1, -2},
        {"", 0, 10, std::nullopt},
        {"-", 0, 10, std::nullopt},
        {"+-1", -10, 10, std::nullopt},
        {"1 ", 0, 10, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_signed(c.text, c.min, c.max), c.expected) << c.text << " in [" << c.min << ", " << c.max << "]";
    }
}

TEST(TakeWord, SplitsOnBlanksAndTabs) {
    std::string_view rest = "  1234\t 1 /usr/local/sbin/haproxy  -f x ";
    std::vector<std::string> words;
    for (auto word = take_word(rest); !word.empty(); word = take_word(rest)) words.emplace_back(word);
    EXPECT_EQ(words, (std::vector<std::string>{"1234", "1", "/usr/local/sbin/haproxy", "-f", "x"}));
    EXPECT_TRUE(rest.empty());
}

}  // namespace
}  // namespace zelkor::utils
