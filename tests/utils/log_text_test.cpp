#include "utils/log_text.hpp"

#include <string>

#include <gtest/gtest.h>

#include "utils/secret_text.hpp"

namespace zelkor::log {
namespace {

TEST(Quoted, ControlCharactersAreWrittenVisibly) {
    const struct {
        std::string text;
        std::string shown;
    } cases[] = {
        {"plain text, 'quotes' and \\ stay", "plain text, 'quotes' and \\ stay"},
        {"a\n2026-12-15T02:00:00.000000Z ERROR forged", "a\\n2026-12-15T02:00:00.000000Z ERROR forged"},
        {std::string("a\0b", 3), "a\\u0000b"},
        {"a\x1b[2Jb", "a\\u001b[2Jb"},
        {"a\rb\tc\x7f", "a\\rb\\tc\\u007f"},
        {"a\xc2\x85" "b\xc2\x9b", "a\\u0085b\\u009b"},  // C1: NEL, CSI
        {"a\xe2\x80\xa8" "b\xe2\x80\xa9", "a\\u2028b\\u2029"},
        {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
    };
    for (const auto& c : cases) EXPECT_EQ(log::quoted(c.text), c.shown);
}

TEST(Quoted, LongTextIsCutAndAKeyNeverShown) {
    const std::string text = std::string(kQuotedMax - 1, 'a') + "\xc3\xa9" + std::string(1000, 'b');
    // The cut never splits a UTF-8 sequence.
    EXPECT_EQ(log::quoted(text), std::string(kQuotedMax - 1, 'a') + "...[1002 more bytes]");
    EXPECT_EQ(log::quoted("x -----BEGIN RSA PRIVATE KEY-----\nMIIE\n-----END RSA PRIVATE KEY-----"),
              "[private key withheld]");
}

TEST(AppendVisible, LineFeedAndNulForTheSinks) {
    std::string out;
    append_visible(out, std::string("a\nb\0c\x1b", 6), "\n    ", true);
    EXPECT_EQ(out, std::string("a\n    b\0c\\u001b", 15));
}

TEST(ShownValue, CutShortAndNoKey) {
    EXPECT_EQ(utils::shown_value("203.0.113.10"), "203.0.113.10");
    EXPECT_EQ(utils::shown_value(std::string(200, 'x')), std::string(utils::kShownValueMax, 'x') + "...[72 more bytes]");
    EXPECT_EQ(utils::shown_value("-----BEGIN ENCRYPTED PRIVATE KEY-----\nMII"), "[private key withheld]");
    EXPECT_FALSE(utils::holds_private_key("-----BEGIN CERTIFICATE-----\nMII\n-----END CERTIFICATE-----"));
}

}  // namespace
}  // namespace zelkor::log
