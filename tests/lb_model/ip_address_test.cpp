#include "lb/model/ip_address.hpp"

#include <gtest/gtest.h>

namespace zelkor::lb {
namespace {

TEST(IpAddress, AcceptsOnlyStrictTextForms) {
    for (const char* good : {"10.0.0.1", "0.0.0.0", "255.255.255.255", "::", "::1", "1::", "fe80::1", "2001:DB8::1",
                             "1:2:3:4:5:6:7:8", "1:2:3:4:5:6:1.2.3.4", "::ffff:10.0.0.1", "::1.2.3.4", "1::2:3:4:5:6:7",
                             "0000:0000::0001"}) {
        EXPECT_TRUE(IpAddress::parse(good)) << good;
    }
    for (const char* bad : {"", "10.0.0.010", "10.0.0", "10.0.0.1.2", "256.0.0.1", " 10.0.0.1", "10.0.0.1 ",
                            "10.0.0.0/8", "fe80::1%em0", "[::1]", ":::", "1:::2", "1::2::3", ":1::", "1:2:3:4:5:6:7:8:9",
                            "1:2:3:4:5:6:7::8", "1:2:3:4:5:6:7:8::", "12345::", "::g", "::1.2.3.04", "1.2.3.4::",
                            "1:2:3:4:5:6:7:1.2.3.4", "::1.2.3.4:5", "1:2:3:4:5:6:7"}) {
        EXPECT_FALSE(IpAddress::parse(bad)) << bad;
    }
    EXPECT_FALSE(IpAddress::parse("10.0.0.1")->v6);
    EXPECT_TRUE(IpAddress::parse("::ffff:10.0.0.1")->v6);
    EXPECT_NE(*IpAddress::parse("10.0.0.1"), *IpAddress::parse("::ffff:10.0.0.1"));
}

TEST(IpAddress, WritesRfc5952) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},  // first of two equal runs
        {"2001:0db8:0000:0000:0000:0000:0002:0001", "2001:db8::2:1"},
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a lone zero group stays
        {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},                 // the longer run wins
        {"::", "::"},
        {"::1", "::1"},
        {"1::", "1::"},
        {"FE80::ABCD", "fe80::abcd"},
        {"::ffff:10.0.0.1", "::ffff:10.0.0.1"},
        {"::ffff:a00:1", "::ffff:10.0.0.1"},
        {"::1.2.3.4", "::102:304"},  // only mapped addresses keep a dotted tail
        {"64:ff9b::10.0.0.1", "64:ff9b::a00:1"},
        {"10.0.0.1", "10.0.0.1"},
    };
    for (const auto& c : cases) EXPECT_EQ(IpAddress::parse(c.in)->to_string(), c.out) << c.in;
}

TEST(IpAddress, Unicast) {
    for (const char* no : {"0.0.0.0", "255.255.255.255", "224.0.0.1", "239.1.2.3", "::", "ff02::1", "ff00::"}) {
        EXPECT_FALSE(IpAddress::parse(no)->is_unicast()) << no;
    }
    for (const char* yes : {"127.0.0.1", "240.0.0.1", "223.255.255.255", "fe80::1", "::1", "::ffff:224.0.0.1"}) {
        EXPECT_TRUE(IpAddress::parse(yes)->is_unicast()) << yes;
    }
}

}  // namespace
}  // namespace zelkor::lb
