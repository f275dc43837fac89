#include "config/ini.hpp"

#include <gtest/gtest.h>

#include "../support/temp_dir.hpp"

namespace zelkor::config {
namespace {

TEST(IniFile, ReadsDialect) {
    const auto ini = IniFile::parse(
        "top = ignored\n"
        "[ amqp ]\n"
        "HOST = broker.example ; trailing comment\n"
        "user: admin\n"
        "# whole-line comment\n"
        "   ; another\n"
        "password = abc#def\n"
        "vhost =\n"
        "bare\n"
        "[DNS]\n"
        "port = 53   ; comment after blanks\n"
        "iface = a=b\n");
    ASSERT_TRUE(ini) << ini.error().message;
    EXPECT_EQ(ini->get("AMQP", "Host"), "broker.example");
    EXPECT_EQ(ini->get("AMQP", "User"), "admin");
    EXPECT_EQ(ini->get("AMQP", "Password"), "abc");
    EXPECT_EQ(ini->get("AMQP", "Vhost"), "");
    EXPECT_EQ(ini->get("AMQP", "bare"), std::nullopt);  // no separator: treated as absent
    EXPECT_EQ(ini->get("DNS", "port"), "53");
    EXPECT_EQ(ini->get("DNS", "iface"), "a=b");  // first separator splits
    EXPECT_EQ(ini->get("default", "top"), "ignored");
    EXPECT_EQ(ini->get("LOG", "level"), std::nullopt);
}

TEST(IniFile, ParseErrors) {
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {"[AMQP]\n[broken\n", "line 1: Found opening bracket for section name but no closing bracket"},
        {"[AMQP]\n\n  = value\n", "line 2:0: Key cannot be empty"},
        {"[AMQP]\nkey=1\n: value\n", "line 2:0: Key cannot be empty"},
    };
    for (const auto& c : cases) {
        const auto ini = IniFile::parse(c.text);
        ASSERT_FALSE(ini) << c.text;
        EXPECT_EQ(ini.error().message, c.message);
    }
}

TEST(IniFile, LoadErrorsNameThePath) {
    testing::TempDir dir;
    const auto missing = IniFile::load(dir.file("nope.conf"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message,
              "couldn't read " + dir.file("nope.conf") + ": No such file or directory (os error 2)");

    const auto bad = IniFile::load(dir.write("bad.conf", "[x\n"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "couldn't read " + dir.file("bad.conf") +
                                       ": line 0: Found opening bracket for section name but no closing bracket");
}

}  // namespace
}  // namespace zelkor::config
