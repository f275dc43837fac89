#include "json/parse.hpp"

#include <gtest/gtest.h>

namespace zelkor::json {
namespace {

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(Parse, RepeatedKeysKeepTheLastValueInByteOrder) {
    auto v = parse(R"({"b":1,"a":2,"b":3})");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->dump(), R"({"a":2,"b":3})");
}

TEST(Parse, IntegersBeyond64BitsBecomeFloatingPoint) {
    struct Case {
        const char* text;
        bool is_float;
    };
    const Case cases[] = {
        {"18446744073709551615", false},
        {"18446744073709551616", true},
        {"-9223372036854775808", false},
        {"-9223372036854775809", true},
        {"5.0", true},
        {"1e3", true},
    };
    for (const auto& c : cases) {
        auto v = parse(c.text);
        ASSERT_TRUE(v) << c.text;
        EXPECT_EQ(v->is_number_float(), c.is_float) << c.text;
    }
}

TEST(Parse, NestingIsBoundedAt128Levels) {
    EXPECT_TRUE(parse(nested(kMaxDepth)));
    EXPECT_TRUE(parse(R"({"a":)" + nested(kMaxDepth - 1) + "}"));
    EXPECT_EQ(check(nested(kMaxDepth)), std::nullopt);

    auto deep = parse(nested(kMaxDepth + 1));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error(), "recursion limit exceeded at line 1 column 129");

    // Brackets inside strings do not count; the position is that of the offending bracket.
    auto mixed = parse("{\"k[\":\n" + nested(200) + "}");
    ASSERT_FALSE(mixed);
    EXPECT_EQ(mixed.error(), "recursion limit exceeded at line 2 column 128");
    EXPECT_EQ(check("{\"k[\":\n" + nested(200) + "}"), mixed.error()) << "checked without building a value";

    // A hostile body far deeper than the stack could take is refused without recursion.
    EXPECT_FALSE(parse(std::string(1000000, '[')));
}

TEST(Parse, ErrorsNameWhatAndWhere) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"", "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 "
             "column 1"},
        {"[1,2", "syntax error while parsing array - unexpected end of input; expected ']' at line 1 column 5"},
        {"{\n\"a\" 1}", "syntax error while parsing object separator - unexpected number literal; expected ':' at "
                        "line 2 column 5"},
        {"1 2", "syntax error while parsing value - unexpected number literal; expected end of input at line 1 "
                "column 3"},
        {"1e400", "number overflow parsing '1e400' at line 1 column 5"},
    };
    for (const auto& c : cases) {
        auto v = parse(c.text);
        ASSERT_FALSE(v) << c.text;
        EXPECT_EQ(v.error(), c.error);
        EXPECT_EQ(check(c.text), c.error) << "checked without building a value";
    }
}

// What was read last is quoted cut short, never when it holds a private key, and never when it is
// (part of) a string, which may be any secret.
TEST(Parse, SyntaxErrorsQuoteShortly) {
    const std::string key = "-----BEGIN PRIVATE KEY-----\\nMIIEsecret\\n-----END PRIVATE KEY-----";
    auto with_key = parse("{\"private_key\": \"" + key + "\" x}");
    ASSERT_FALSE(with_key);
    EXPECT_EQ(with_key.error().find("MIIEsecret"), std::string::npos) << with_key.error();
    EXPECT_NE(with_key.error().find("[private key withheld]"), std::string::npos) << with_key.error();

    auto long_token = parse("[\"" + std::string(5000, 'a') + "\u0001");
    ASSERT_FALSE(long_token);
    EXPECT_LT(long_token.error().size(), 400u) << long_token.error();
    EXPECT_NE(long_token.error().find("last read: '[string withheld]'"), std::string::npos)
        << long_token.error();

    auto password = parse("{\"pass\": \"carp-S3cret\t\"}");
    ASSERT_FALSE(password);
    EXPECT_EQ(password.error(),
              "syntax error while parsing value - invalid string: control character U+0009 (HT) must be escaped to "
              "\\u0009 or \\t; last read: '[string withheld]' at line 1 column 22");

    auto literal = parse("[1, tru]");
    ASSERT_FALSE(literal);
    EXPECT_NE(literal.error().find("last read: '1, tru]'"), std::string::npos) << literal.error();
}

}  // namespace
}  // namespace zelkor::json
