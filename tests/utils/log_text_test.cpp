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
    const std::string text = std::string(utils::kQuotedMax - 1, 'a') + "\xc3\xa9" + std::string(1000, 'b');
    // The cut never splits a UTF-8 sequence.
    EXPECT_EQ(log::quoted(text), std::string(utils::kQuotedMax - 1, 'a') + "...[1002 more bytes]");
    EXPECT_EQ(log::quoted("x -----BEGIN RSA PRIVATE KEY-----\nMIIE\n-----END RSA PRIVATE KEY-----"),
              "[private key withheld]");
}

TEST(AppendVisible, FormatCharactersAreWrittenVisibly) {
    const struct {
        std::string text;
        std::string shown;
    } cases[] = {
        // Bidirectional embeddings, overrides and isolates: "\u202e" would show the rest of the
        // line reversed.
        {"corr-ID: a\xe2\x80\xaa" "b\xe2\x80\xab" "c\xe2\x80\xac" "d\xe2\x80\xad" "e\xe2\x80\xae" "f",
         "corr-ID: a\\u202ab\\u202bc\\u202cd\\u202de\\u202ef"},
        {"\xe2\x81\xa6" "a\xe2\x81\xa7" "b\xe2\x81\xa8" "c\xe2\x81\xa9", "\\u2066a\\u2067b\\u2068c\\u2069"},
        // Zero-width characters, marks, word joiner, soft hyphen, Arabic letter mark, Mongolian
        // vowel separator, byte order mark, interlinear annotation.
        {"a\xe2\x80\x8b" "b\xe2\x80\x8d" "c\xe2\x80\x8e" "d\xe2\x80\x8f", "a\\u200bb\\u200dc\\u200ed\\u200f"},
        {"\xe2\x81\xa0" "\xe2\x81\xa4" "\xc2\xad" "\xd8\x9c" "\xe1\xa0\x8e" "\xef\xbb\xbf" "\xef\xbf\xb9",
         "\\u2060\\u2064\\u00ad\\u061c\\u180e\\ufeff\\ufff9"},
        // Tag characters, which spell hidden text: beyond the Basic Multilingual Plane.
        {"x\xf3\xa0\x80\x81" "\xf3\xa0\x81\x81", "x\\U000e0001\\U000e0041"},
        // Printable neighbours stay as they are.
        {"\xe2\x80\x90 \xe2\x80\xaf \xe2\x81\xb0 \xf0\x9f\x98\x80", "\xe2\x80\x90 \xe2\x80\xaf \xe2\x81\xb0 \xf0\x9f\x98\x80"},
        // Bytes of no UTF-8 character are written as codes, one by one: a cut sequence, 0xff, a
        // lone 0x9b (the 8-bit CSI), overlong and surrogate forms, past U+10FFFF.
        {"a\xe2\x80" "b\xff\xe2", "a\\xe2\\x80b\\xff\\xe2"},
        {"\x9b" "31m", "\\x9b31m"},
        {"\xc0\xaf \xe0\x80\xaf", "\\xc0\\xaf \\xe0\\x80\\xaf"},
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
    };
    for (const auto& c : cases) {
        std::string out;
        append_visible(out, c.text);
        EXPECT_EQ(out, c.shown);
        EXPECT_EQ(log::quoted(c.text), c.shown);
    }
}

TEST(AppendVisible, LineFeedAndNulForTheSinks) {
    std::string out;
    append_visible(out, std::string("a\nb\0c\x1b", 6), "\n    ", true);
    EXPECT_EQ(out, std::string("a\n    b\0c\\u001b", 15));
}

TEST(ShownValue, CutShortAndNoKey) {
    EXPECT_EQ(utils::shown_value("203.0.113.10"), "203.0.113.10");
    EXPECT_EQ(utils::shown_value(std::string(200, 'x')), std::string(utils::kShownValueMax, 'x') + "...[72 more bytes]");
    for (const char* key : {"-----BEGIN ENCRYPTED PRIVATE KEY-----\nMII", "-----begin private key-----\nMII",
                            "x\n-----End Rsa Private Key-----", "--------BEGIN EC Private key-------"}) {
        EXPECT_EQ(utils::shown_value(key), "[private key withheld]") << key;
    }
    for (const char* other : {"-----BEGIN CERTIFICATE-----\nMII\n-----END CERTIFICATE-----", "private key--",
                              "-----", "PRIVATE KEY----", "public key-----"}) {
        EXPECT_FALSE(utils::holds_private_key(other)) << other;
    }
}

// A text read in pieces is quoted as the whole text: cut at the same byte with the same count,
// and a private key withheld when its marker came across two pieces.
TEST(Quoted, AHeadOfPiecesIsQuotedAsTheWholeText) {
    std::string long_text(700, 'a');
    long_text.replace(511, 3, "\xe2\x82\xac");  // a euro sign across the cut
    long_text[100] = '\n';
    const std::string texts[] = {
        "", "short\n", std::string(512, 'b'), std::string(513, 'c'), long_text,
        "x -----BEGIN PRIVATE KEY-----\nMIIE", "-----begin private key-----", "PRIVATE KEY----",
        std::string(600, 'd') + "PRIVATE KEY-----",
    };
    for (const auto& text : texts) {
        const std::string want = log::quoted(text);
        for (std::size_t piece = 1; piece <= 17; ++piece) {
            SCOPED_TRACE(::testing::Message() << text.substr(0, 40) << " in pieces of " << piece);
            QuotedHead head;
            for (std::size_t at = 0; at < text.size(); at += piece) head.add(std::string_view(text).substr(at, piece));
            EXPECT_EQ(head.quoted(), want);
        }
    }
}

}  // namespace
}  // namespace zelkor::log
