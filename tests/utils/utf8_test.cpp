#include "utils/utf8.hpp"

#include <iterator>
#include <vector>

#include <gtest/gtest.h>

namespace zelkor::utils {
namespace {

#define R "\xEF\xBF\xBD"

struct Utf8Case {
    const char* name;
    std::string input;
    std::string expected;
};

const Utf8Case kUtf8Cases[] = {
    {"empty", "", ""},
    {"ascii", "abc\n", "abc\n"},
    {"nul byte kept", std::string("a\0b", 3), std::string("a\0b", 3)},
    {"two-byte", "h\xC3\xA9", "h\xC3\xA9"},
    {"four-byte", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    {"highest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
    {"replacement char itself", R, R},
    {"lone continuation", "a\x80z", "a" R "z"},
    {"two continuations", "\x80\xBF", R R},
    {"C0 overlong slash", "\xC0\xAF", R R},
    {"C1 lead", "\xC1\xBF", R R},
    {"three-byte overlong", "\xE0\x80\xAF", R R R},
    {"four-byte overlong", "\xF0\x8F\xBF\xBF", R R R R},
    {"surrogate", "\xED\xA0\x80", R R R},
    {"past U+10FFFF", "\xF4\x90\x80\x80", R R R R},
    {"F5 lead", "\xF5\x80", R R},
    {"FF FE", "\xFF\xFE", R R},
    {"truncated two-byte at end", "ab\xC3", "ab" R},
    {"truncated three-byte at end", "\xE2\x82", R},
    {"truncated four-byte at end", "\xF0\x9F\x98", R},
    {"truncated three-byte then ascii", "\xE2\x82" "a", R "a"},
    {"truncated four-byte then ascii", "\xF0\x9F\x98" "A", R "A"},
    {"truncated then valid", "\xE2\xC3\xA9", R "\xC3\xA9"},
    // Unicode table 3-8: one replacement per maximal subpart.
    {"table 3-8", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a" R R R "b" R "c" R R "d"},
};

TEST(Utf8, LossyDecodingReplacesMaximalSubparts) {
    for (const auto& c : kUtf8Cases) {
        EXPECT_EQ(from_utf8_lossy(c.input), c.expected) << c.name;
        EXPECT_EQ(into_utf8_lossy(std::string(c.input)), c.expected) << c.name;
    }
}

TEST(Utf8, ValidityAgreesWithLossyDecoding) {
    for (const auto& c : kUtf8Cases) {
        EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected) << c.name;
    }
}

// A name from a program's output: the lossy text, with a NUL replaced too.
TEST(Utf8, NameTextReplacesNulAsWell) {
    for (const auto& c : kUtf8Cases) {
        std::string want = c.expected;
        for (std::size_t at = want.find('\0'); at != std::string::npos; at = want.find('\0', at)) want.replace(at, 1, R);
        EXPECT_EQ(name_text(c.input), want) << c.name;
        EXPECT_EQ(is_name_text(c.input), c.input == want) << c.name;
    }
    EXPECT_EQ(name_text(std::string("\0em0\0\0", 6)), R "em0" R R);
    EXPECT_EQ(name_text(std::string("\xff\0", 2)), R R);
}

// Input that comes in two pieces, cut anywhere: the end of the first that a sequence of the
// second could complete goes on with the second, and the two decode as the whole does.
TEST(Utf8, InputInPiecesDecodesAsTheWhole) {
    std::string all;
    for (const auto& c : kUtf8Cases) all += c.input;
    std::vector<Utf8Case> cases(std::begin(kUtf8Cases), std::end(kUtf8Cases));
    cases.push_back({"every case in a row", all, from_utf8_lossy(all)});
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_lossy_size(c.input), c.expected.size()) << c.name;
        for (std::size_t cut = 0; cut <= c.input.size(); ++cut) {
            std::string first = c.input.substr(0, cut);
            std::string second = c.input.substr(cut);
            const std::size_t tail = incomplete_utf8_tail(first);
            ASSERT_LE(tail, first.size()) << c.name << " cut at " << cut;
            second.insert(0, first, first.size() - tail);
            first.resize(first.size() - tail);
            std::string out;
            append_utf8_lossy(out, first);
            append_utf8_lossy(out, second);
            EXPECT_EQ(out, c.expected) << c.name << " cut at " << cut;
        }
    }
}

TEST(Utf8, LossyOutputIsAlwaysValid) {
    // Every single byte and every pair in a few interesting lead ranges.
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    EXPECT_TRUE(is_valid_utf8(from_utf8_lossy(all)));
    for (int lead : {0xC2, 0xE0, 0xED, 0xF0, 0xF4}) {
        for (int next = 0; next < 256; ++next) {
            const std::string in{static_cast<char>(lead), static_cast<char>(next), '\x80', '\x80'};
            EXPECT_TRUE(is_valid_utf8(from_utf8_lossy(in))) << lead << " " << next;
        }
    }
}

#undef R

}  // namespace
}  // namespace zelkor::utils

namespace zelkor::utils {
namespace {

TEST(Utf8Error, NamesWhereDecodingStops) {
    struct Case {
        std::string bytes;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {"plain \xc3\xa9", std::nullopt},
        {"ab\xff", "invalid utf-8 sequence of 1 bytes from index 2"},
        {"a\xe2\x82", "incomplete utf-8 byte sequence from index 1"},
        {"a\xe2\x82z", "invalid utf-8 sequence of 2 bytes from index 1"},
        {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8_error(c.bytes), c.error) << c.bytes;
}

}  // namespace
}  // namespace zelkor::utils
