/*
 * Checks the text parsers that guard pf input: IPv4 addresses with an optional prefix,
 * interface-like name tokens and port specs. Most tests are tables of inputs with their expected
 * verdicts or error texts, so the exact wording of each parse error is part of what they pin.
 */
#include "pf/parse.hpp"

#include <string>

#include <gtest/gtest.h>

namespace zelkor::pf {
namespace {

TEST(Ipv4OrCidr, AcceptsDottedQuadsAndPrefixesUpTo32) {
    // The prefix may take a leading '+' and leading zeros and must lie in 0..32, and host bits
    // under it are allowed. The address itself takes no sign, no blank and no leading zero in an
    // octet, and it needs exactly four parts.
    const struct {
        const char* text;
        bool ok;
    } cases[] = {
        {"10.1.2.3", true},       {"0.0.0.0", true},        {"255.255.255.255", true}, {"10.0.0.0/8", true},
        {"10.0.0.0/0", true},     {"10.0.0.0/+8", true},    {"10.0.0.1/8", true},      {"10.0.0.0/32", true},
        {"10.0.0.0/0008", true},  {"10.0.0.0/33", false},   {"10.0.0.0/", false},      {"10.0.0.0/+", false},
        {"10.0.0.0/-1", false},   {"10.0.0.0/8/8", false},  {"10.0.0.0/ 8", false},    {"10.0.0.0/256", false},
        {"10.0.0.01", false},     {"10.0.0.256", false},    {"10.0.0", false},         {"10.0.0.0.0", false},
        {" 10.0.0.1", false},     {"10.0.0.1 ", false},     {"fd00::1", false},        {"any", false},
        {"", false},              {"1.2.3.4\n", false},     {"1234.1.1.1", false},     {"+1.2.3.4", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_ipv4_or_cidr(c.text), c.ok) << c.text;
}

TEST(Ipv4OrCidr, BareAddressRefusesPrefixAndWords) {
    EXPECT_TRUE(is_bare_ipv4("198.51.100.7"));
    EXPECT_FALSE(is_bare_ipv4("203.0.113.5/32"));
    EXPECT_FALSE(is_bare_ipv4("any"));
    EXPECT_FALSE(is_bare_ipv4("1.2.3.4 "));
}

TEST(NameToken, LettersDigitsDashDotUnderscore) {
    EXPECT_TRUE(is_name_token("em0"));
    EXPECT_TRUE(is_name_token("vlan.100-a_B"));
    EXPECT_FALSE(is_name_token(""));
    EXPECT_FALSE(is_name_token("em 0"));
    EXPECT_FALSE(is_name_token("em0\n"));
    EXPECT_FALSE(is_name_token("a/b"));
    // Only ASCII letters count, so a non-ASCII letter is refused.
    EXPECT_FALSE(is_name_token("é"));
}

TEST(PortRange, SpecsAndTheirErrors) {
    // Blanks around each port are dropped, and '+' or leading zeros are allowed. Each port is
    // checked against 1..65535 before the two ends are compared, so '10-0' reports port 0 rather
    // than the order. 4294967295 still parses and gets the range error, while 99999999999 does not
    // parse at all and is reported as an invalid spec.
    const struct {
        std::string spec;
        PortRange range;
        std::string error;
    } cases[] = {
        {"80", {80, 80}, ""},
        {"080", {80, 80}, ""},
        {"+80", {80, 80}, ""},
        {"80-90", {80, 90}, ""},
        {"80 - 90", {80, 90}, ""},
        {" 443 ", {443, 443}, ""},
        {"65535", {65535, 65535}, ""},
        {"0", {}, "port 0 out of range 1..=65535 in '0'"},
        {"70000", {}, "port 70000 out of range 1..=65535 in '70000'"},
        {"4294967295", {}, "port 4294967295 out of range 1..=65535 in '4294967295'"},
        {"99999999999", {}, "invalid port spec '99999999999'"},
        {"http", {}, "invalid port spec 'http'"},
        {"-80", {}, "invalid port spec '-80'"},
        {"80-", {}, "invalid port spec '80-'"},
        {"", {}, "invalid port spec ''"},
        {"+", {}, "invalid port spec '+'"},
        {"80,443", {}, "invalid port spec '80,443'"},
        {"1-2-3", {}, "invalid port spec '1-2-3'"},
        {"90-80", {}, "invalid range '90-80': start > end"},
        {"10-0", {}, "port 0 out of range 1..=65535 in '10-0'"},
    };
    for (const auto& c : cases) {
        const auto r = parse_port_range(c.spec);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.spec << ": " << r.error();
            EXPECT_EQ(*r, c.range) << c.spec;
        } else {
            ASSERT_FALSE(r) << c.spec;
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

TEST(PortRange, PortQuotesTheWholeSpec) {
    // The error quotes the whole spec passed first, not the part that failed. The part is trimmed
    // before parsing, so ' 90' gives 90.
    EXPECT_EQ(parse_port("8x-90", "8x").error(), "invalid port spec '8x-90'");
    EXPECT_EQ(*parse_port("80-90", " 90"), 90);
}

TEST(PolicyPortItem, NumbersAndRangesWithoutBlanks) {
    // This check is stricter than parse_port_range: any blank, even at an end, fails it. A leading
    // '+' and equal ends still pass.
    const struct {
        const char* item;
        bool ok;
    } cases[] = {
        {"80", true},     {"8000-8080", true}, {"+22", true},   {"1-65535", true}, {"80-80", true},
        {"443 ", false},  {" 443", false},     {"0", false},    {"90-80", false},  {"65536", false},
        {"80 -90", false}, {"", false},        {"-", false},    {"1-2-3", false},  {"http", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_policy_port_item(c.item), c.ok) << c.item;
}

}  // namespace
}  // namespace zelkor::pf
