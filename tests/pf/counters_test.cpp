#include "pf/counters.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fakes.hpp"
#include "json/write.hpp"

namespace zelkor::pf {
namespace {

using testing::MockStatsSource;
using testing::nonzero_pfctl;
using ::testing::_;
using ::testing::NiceMock;
using ::testing::Return;

// The one reader of every pfctl counter: rule and NAT listings, and the table listings of the LB.
TEST(CounterAfterLabel, DigitsAfterTheLabel) {
    const struct {
        const char* label;
        const char* line;
        std::optional<std::uint64_t> value;
    } cases[] = {
        {"Bytes:", "[ Evaluations: 12 Packets: 40 Bytes: 5120 States: 1 ]", 5120},
        {"Evaluations:", "[ Evaluations: 12 Packets: 40 Bytes: 5120 States: 1 ]", 12},
        {"Evaluations:", "[ Evaluations:\t+7 ]", 7},
        {"Bytes:", "[ Evaluations: 1 Packets: 2 ]", std::nullopt},
        {"Bytes:", "[ Bytes: ]", std::nullopt},
        {"Bytes:", "[ Bytes:", std::nullopt},
        {"Bytes:", "[ Bytes: + ]", std::nullopt},
        {"Bytes:", "[ Bytes: ++1 ]", std::nullopt},
        {"Bytes:", "[ Bytes: k12 ]", std::nullopt},
        {"Bytes:", "[ Bytes: 18446744073709551615 ]", 18446744073709551615ull},
        {"Bytes:", "[ Bytes: 18446744073709551616 ]", std::nullopt},
        {"Bytes:", "[ Bytes: 99999999999999999999]", std::nullopt},
        {"Bytes:", "[ Bytes: 000000000000000000001 ]", 1},
        {"Bytes:", "[ Bytes: -1 ]", std::nullopt},
        {"Bytes:", "[ Bytes: 3 Bytes: 4 ]", 3},
        // The digits end at the first byte that is none: pfctl's last column meets its bracket
        // from six digits on.
        {"States:", "  [ Evaluations: 9         Packets: 2         Bytes: 3           States: 99999 ]", 99999},
        {"States:", "  [ Evaluations: 9         Packets: 2         Bytes: 3           States: 100000]", 100000},
        {"States:", "[ States: 18446744073709551615]", 18446744073709551615ull},
        {"States:", "[ States: 18446744073709551616]", std::nullopt},
        {"Bytes:", "[ Bytes: 12k ]", 12},
        // pfctl -vT show.
        {"Packets:", "In/Pass:     [ Packets: 10                 Bytes: 840   ]", 10},
        {"Bytes:", "In/Pass:     [ Packets: 10                 Bytes: 840   ]", 840},
        {"Packets:", "[ Packets:+7 ]", 7},
        {"Bytes:", "[ Packets: ]", std::nullopt},
        {"Packets:", "[ Packets:", std::nullopt},
        {"Packets:", "[ Packets: ten ]", std::nullopt},
        {"Packets:", "[ Packets: 18446744073709551616 ]", std::nullopt},
        {"Packets:", "[ Packets: 18446744073709551615 ]", 18446744073709551615ull},
        {"Packets:", "Packets: 1 Packets: 2", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(counter_after_label(c.label, c.line), c.value) << c.label << " in " << c.line;
}

TEST(RuleCounters, Listing) {
    const std::string text =
        "scrub in all fragment reassemble\r\n"
        "  [ Evaluations: 100 Packets: 1 Bytes: 10 States: 0 ]\n"
        "  [ Inserted: uid 0 pid 42 State Creations: 0 ]\n"
        "anchor \"user\" all\n"
        "  [ Evaluations: 5 Packets: 5 Bytes: 5 States: 0 ]\n"
        "pass in on em0 proto tcp from any to any port 22 flags S/SA keep state\n"
        "  [ Evaluations: 12 Packets: 40 Bytes: 5120 States: 1 ]\n"
        "  [ Evaluations: 99 Packets: 99 Bytes: 99 States: 9 ]\n"
        "block drop in all\n"
        "  [ Evaluations: 3 Packets: 3 ]\n"
        "  [ Inserted: uid 0 pid 42 ]\n"
        "  [ Evaluations: 4 Packets: 3 Bytes: 300 States: 0 ]\n"
        "match out all\n"
        "  [ Evaluations: +7 Packets: 0 Bytes: 99999999999999999999 States: 0 ]\n"
        "pass out all\n"
        "block drop in all\n"
        "  [ Evaluations: 8 Packets: 0 Bytes: 800 States: 0 ]\n"
        "passive line\n"
        "  [ Evaluations: 1 Packets: 0 Bytes: 1 States: 0 ]\n"
        "pass in all no state\n"
        "[ Evaluations: 2 Packets: 0 Bytes: 20 States: 0 ]";
    const RuleCounterMap want = {
        {"scrub in all fragment reassemble", {100, 10}},
        {"pass in on em0 proto tcp from any to any port 22 flags S/SA keep state", {12, 5120}},
        {"block drop in all", {8, 800}},
        {"pass in all no state", {2, 20}},
    };
    EXPECT_EQ(parse_rule_counters(text), want);
    EXPECT_TRUE(parse_rule_counters("").empty());
}

// pfctl -v as FreeBSD prints it: counters in padded columns, the insertion line after them, and
// lines of its own after that are no rule.
TEST(RuleCountersParse, FreeBsdsPaddedColumns) {
    const std::string rules =
        "scrub in all fragment reassemble\n"
        "  [ Evaluations: 4521      Packets: 2310      Bytes: 1203456     States: 0     ]\n"
        "  [ Inserted: uid 0 pid 1234 State Creations: 0     ]\n"
        "pass in quick on vtnet0 inet proto tcp from any to any port = ssh flags S/SA keep state\n"
        "  [ Evaluations: 12        Packets: 40        Bytes: 5120        States: 1     ]\n"
        "  [ Inserted: uid 0 pid 1234 State Creations: 3     ]\n"
        "  [ Last Active Time: N/A ]\n"
        "block drop in log all\n"
        "  [ Evaluations: 18446744073709551615  Packets: 0         Bytes: 0           States: 0     ]\n"
        "  [ Inserted: uid 0 pid 1234 State Creations: 0     ]\n";
    const RuleCounterMap want = {
        {"scrub in all fragment reassemble", {4521, 1203456}},
        {"pass in quick on vtnet0 inet proto tcp from any to any port = ssh flags S/SA keep state", {12, 5120}},
        {"block drop in log all", {18446744073709551615ull, 0}},
    };
    EXPECT_EQ(parse_rule_counters(rules), want);

    const std::string nat =
        "nat on vtnet0 inet from 10.0.0.0/24 to any -> (vtnet0) round-robin\n"
        "  [ Evaluations: 90        Packets: 40        Bytes: 5120        States: 1     ]\n"
        "  [ Inserted: uid 0 pid 1234 State Creations: 1     ]\n"
        "rdr pass on vtnet0 inet proto tcp from any to 198.51.100.7 port = https -> 10.0.0.5 port 80\n"
        "  [ Evaluations: 9         Packets: 2         Bytes: 3           States: 4     ]\n"
        "  [ Inserted: uid 0 pid 1234 State Creations: 4     ]\n";
    const NatCounterMap want_nat = {
        {"nat on vtnet0 inet from 10.0.0.0/24 to any -> (vtnet0) round-robin", {40, 5120, 1}},
        {"rdr pass on vtnet0 inet proto tcp from any to 198.51.100.7 port = https -> 10.0.0.5 port 80", {2, 3, 4}},
    };
    EXPECT_EQ(parse_nat_counters(nat), want_nat);
}

// "edge-get-nat-stats" over FreeBSD's own lines (pfctl's "  [ Evaluations: %-8llu  Packets: %-8llu
// Bytes: %-10llu  States: %-6ju]"): from 100,000 states on the count meets the bracket, and a busy
// SNAT rule is listed all the same.
TEST(NatCountersParse, FreeBsdsCounterLineAtEveryWidth) {
    const struct {
        const char* counters;
        const char* inserted;
        const char* json;
    } cases[] = {
        {"  [ Evaluations: 90        Packets: 40        Bytes: 5120        States: 7     ]",
         "  [ Inserted: uid 0 pid 1234 State Creations: 7     ]", R"({"bytes":5120,"packets":40,"states":7})"},
        {"  [ Evaluations: 123456    Packets: 99999     Bytes: 73400320    States: 99999 ]",
         "  [ Inserted: uid 0 pid 1234 State Creations: 99999 ]", R"({"bytes":73400320,"packets":99999,"states":99999})"},
        {"  [ Evaluations: 1234567   Packets: 400000    Bytes: 987654321   States: 100000]",
         "  [ Inserted: uid 0 pid 1234 State Creations: 100000]",
         R"({"bytes":987654321,"packets":400000,"states":100000})"},
        {"  [ Evaluations: 18446744073709551615  Packets: 18446744073709551615  Bytes: 18446744073709551615  "
         "States: 18446744073709551615]",
         "  [ Inserted: uid 0 pid 1234 State Creations: 18446744073709551615]",
         R"({"bytes":18446744073709551615,"packets":18446744073709551615,"states":18446744073709551615})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.counters);
        NiceMock<MockStatsSource> source;
        EXPECT_CALL(source, show_nat_rules())
            .WillOnce(Return(StatsText(std::string("nat-anchor \"nat\" all\n"
                                                   "  [ Evaluations: 1         Packets: 0         Bytes: 0           "
                                                   "States: 0     ]\n"
                                                   "  [ Inserted: uid 0 pid 1234 State Creations: 0     ]\n"
                                                   "nat on vtnet0 inet from 10.0.0.0/24 to any -> (vtnet0) round-robin\n") +
                                       c.counters + "\n" + c.inserted + "\n")));
        ON_CALL(source, show_anchor_nat_rules(_)).WillByDefault(Return(StatsText("")));
        const auto stats = collect_nat_stats(source);
        ASSERT_TRUE(stats) << stats.error().message;
        std::string reply;
        json::StreamWriter w(reply);
        write_nat_stats(w, *stats);
        EXPECT_EQ(reply, std::string(R"({"fip":{},"nat":{},"system":{"nat on vtnet0 inet from 10.0.0.0/24 to any -> )"
                                     R"((vtnet0) round-robin":)") +
                             c.json + R"(},"user":{}})");
    }
}

TEST(NatCountersParse, Listing) {
    const std::string text =
        "nat-anchor \"user\" all\n"
        "  [ Evaluations: 1 Packets: 1 Bytes: 1 States: 1 ]\n"
        "rdr-anchor \"nat\" all\n"
        "  [ Evaluations: 1 Packets: 1 Bytes: 1 States: 1 ]\n"
        "binat-anchor \"fip\" all\n"
        "  [ Evaluations: 1 Packets: 1 Bytes: 1 States: 1 ]\n"
        "nat on em0 inet from 10.0.0.0/24 to any -> 198.51.100.7\n"
        "  [ Evaluations: 9 Packets: 40 Bytes: 5120 States: 1 ]\n"
        "no nat on em0 inet from 10.0.0.0/24 to 10.1.0.0/16\n"
        "  [ Evaluations: 9 Packets: 2 Bytes: 3 States: 4 ]\n"
        "rdr on em0 inet proto tcp from any to 198.51.100.7 port 443 -> 10.0.0.5 port 80\n"
        "  [ Evaluations: 9 Packets: 2 Bytes: 3 ]\n"
        "binat on em1 inet from 10.0.0.7 to any -> 198.51.100.7\n"
        "  [ Evaluations: 9 Packets: 7 Bytes: 8 States: 9 ]\n"
        "no rdr on em0 inet from any to 10.9.9.9\n"
        "  [ Evaluations: 9 Packets: 1 Bytes: 1 States: 0 ]\n";
    const NatCounterMap want = {
        {"nat on em0 inet from 10.0.0.0/24 to any -> 198.51.100.7", {40, 5120, 1}},
        {"no nat on em0 inet from 10.0.0.0/24 to 10.1.0.0/16", {2, 3, 4}},
        {"binat on em1 inet from 10.0.0.7 to any -> 198.51.100.7", {7, 8, 9}},
        {"no rdr on em0 inet from any to 10.9.9.9", {1, 1, 0}},
    };
    EXPECT_EQ(parse_nat_counters(text), want);
}

TEST(CollectStats, FwReadsMainUserAndSevenAnchors) {
    NiceMock<MockStatsSource> source;
    EXPECT_CALL(source, show_filter_rules())
        .WillOnce(Return(StatsText("pass all\n  [ Evaluations: 1 Packets: 1 Bytes: 2 States: 0 ]\n")));
    ::testing::Sequence seq;
    for (const char* anchor :
         {"user", "emergency", "system", "shared_pre", "local_gw", "auto_service", "default", "tcp_strict"}) {
        const std::string text = std::string("block drop all label \"") + anchor +
                                 "\"\n  [ Evaluations: 3 Packets: 0 Bytes: 4 States: 0 ]\n";
        EXPECT_CALL(source, show_anchor_filter_rules(std::string(anchor)))
            .InSequence(seq)
            .WillOnce(Return(StatsText(std::string(anchor) == "system" ? "" : text)));
    }
    const auto stats = collect_fw_stats(source);
    ASSERT_TRUE(stats) << stats.error().message;
    EXPECT_EQ(stats->system, (RuleCounterMap{{"pass all", {1, 2}}}));
    EXPECT_EQ(stats->user, (RuleCounterMap{{"block drop all label \"user\"", {3, 4}}}));
    ASSERT_EQ(stats->categories.size(), 7u);
    EXPECT_TRUE(stats->categories.at("system").empty());

    EXPECT_EQ(json::write_compact(to_json(*stats)),
              R"({"categories":{"auto_service":{"block drop all label \"auto_service\"":{"bytes":4,"hit_count":3}},)"
              R"("default":{"block drop all label \"default\"":{"bytes":4,"hit_count":3}},)"
              R"("emergency":{"block drop all label \"emergency\"":{"bytes":4,"hit_count":3}},)"
              R"("local_gw":{"block drop all label \"local_gw\"":{"bytes":4,"hit_count":3}},)"
              R"("shared_pre":{"block drop all label \"shared_pre\"":{"bytes":4,"hit_count":3}},)"
              R"("system":{},)"
              R"("tcp_strict":{"block drop all label \"tcp_strict\"":{"bytes":4,"hit_count":3}}},)"
              R"("system":{"pass all":{"bytes":2,"hit_count":1}},)"
              R"("user":{"block drop all label \"user\"":{"bytes":4,"hit_count":3}}})");
}

TEST(CollectStats, NatReadsMainAndThreeAnchors) {
    NiceMock<MockStatsSource> source;
    const auto line = [](const char* where) {
        return StatsText(std::string("nat on ") + where + " inet from any to any -> 1.2.3.4\n"
                                                          "  [ Evaluations: 1 Packets: 2 Bytes: 3 States: 4 ]\n");
    };
    EXPECT_CALL(source, show_nat_rules()).WillOnce(Return(line("main")));
    ::testing::Sequence seq;
    for (const char* anchor : {"user", "nat", "fip"}) {
        EXPECT_CALL(source, show_anchor_nat_rules(std::string(anchor))).InSequence(seq).WillOnce(Return(line(anchor)));
    }
    const auto stats = collect_nat_stats(source);
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->fip.begin()->first, "nat on fip inet from any to any -> 1.2.3.4");
    EXPECT_EQ(json::write_compact(to_json(*stats)),
              R"({"fip":{"nat on fip inet from any to any -> 1.2.3.4":{"bytes":3,"packets":2,"states":4}},)"
              R"("nat":{"nat on nat inet from any to any -> 1.2.3.4":{"bytes":3,"packets":2,"states":4}},)"
              R"("system":{"nat on main inet from any to any -> 1.2.3.4":{"bytes":3,"packets":2,"states":4}},)"
              R"("user":{"nat on user inet from any to any -> 1.2.3.4":{"bytes":3,"packets":2,"states":4}}})");
}

// pfctl ends its error text with a line feed, which the error of the query does not keep.
TEST(CollectStats, AFailedMainListingIsTheError) {
    for (const char* stderr_text : {"pfctl: /dev/pf: Permission denied", "pfctl: /dev/pf: Permission denied\n"}) {
        NiceMock<MockStatsSource> source;
        const auto err = nonzero_pfctl("-s rules -v", 1, stderr_text);
        EXPECT_CALL(source, show_filter_rules()).WillOnce(Return(tl::unexpected(err)));
        EXPECT_CALL(source, show_anchor_filter_rules(_)).Times(0);
        const auto fw = collect_fw_stats(source);
        ASSERT_FALSE(fw);
        EXPECT_EQ(fw.error().message, "/sbin/pfctl -s rules -v failed (code 1): pfctl: /dev/pf: Permission denied");

        EXPECT_CALL(source, show_nat_rules()).WillOnce(Return(tl::unexpected(err)));
        EXPECT_CALL(source, show_anchor_nat_rules(_)).Times(0);
        const auto nat = collect_nat_stats(source);
        ASSERT_FALSE(nat);
        EXPECT_EQ(nat.error().message, "/sbin/pfctl -s rules -v failed (code 1): pfctl: /dev/pf: Permission denied");
    }
}

// pfctl prints nothing at all for a rule set without rules, and a rule, anchor or counter line
// in any other listing: a text of other lines cannot tell the counters, wherever it comes from.
TEST(CollectStats, AListingInWhichNothingReadsAsPfsIsAnError) {
    const struct {
        bool nat;
        const char* anchor;  // "" for the main rule set
        std::string text;
        std::optional<std::string> error;
    } cases[] = {
        {false, "", "pfctl: DIOCGETRULES: Operation not supported by device\n",
         "/sbin/pfctl -s rules -v printed no rule listing: pfctl: DIOCGETRULES: Operation not supported by device\\n"},
        {false, "local_gw", "\n  \n", "/sbin/pfctl -a local_gw -s rules -v printed no rule listing: \\n  \\n"},
        {false, "user", "nat on em0 all -> 1.2.3.4\n", "/sbin/pfctl -a user -s rules -v printed no rule listing: "
                                                       "nat on em0 all -> 1.2.3.4\\n"},
        {true, "", std::string("\0\1 no rules\xff", 12),
         "/sbin/pfctl -sn -v printed no NAT rule listing: \\u0000\\u0001 no rules\\xff"},
        {true, "fip", "pass in all\n", "/sbin/pfctl -a fip -sn -v printed no NAT rule listing: pass in all\\n"},
        // pf's own.
        {false, "", "", std::nullopt},
        {false, "", "anchor \"user\" all\n", std::nullopt},
        {false, "default", "  [ Evaluations: 1         Packets: 0         Bytes: 0           States: 0     ]\n",
         std::nullopt},
        {false, "", "ether pass all\n", std::nullopt},
        {true, "", "nat-anchor \"nat\" all\nrdr-anchor \"nat\" all\n", std::nullopt},
        {true, "nat", "no rdr on em0 from any to 10.9.9.9\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        NiceMock<MockStatsSource> source;
        const auto listing = [&](const std::string& anchor) { return StatsText(anchor == c.anchor ? c.text : ""); };
        ON_CALL(source, show_filter_rules()).WillByDefault([&] { return listing(""); });
        ON_CALL(source, show_anchor_filter_rules(_)).WillByDefault(listing);
        ON_CALL(source, show_nat_rules()).WillByDefault([&] { return listing(""); });
        ON_CALL(source, show_anchor_nat_rules(_)).WillByDefault(listing);
        const auto read = c.nat ? read_nat_listings(source) : read_fw_listings(source);
        if (c.error) {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().message, *c.error);
        } else {
            EXPECT_TRUE(read) << read.error().message;
        }
    }
}

// A rule's text with a NUL or bytes that are no UTF-8 in it (a label of a hand-written rule)
// reaches the reply with U+FFFD in their place; texts made alike by it count as one rule.
TEST(RuleCounters, NulAndBytesThatAreNoUtf8InARuleAreReplaced) {
    const std::string text = std::string("pass in all label \"a\0b\"\n", 24) +
                             "  [ Evaluations: 1 Packets: 0 Bytes: 10 States: 0 ]\n"
                             "block in all label \"\xfe\"\n"
                             "  [ Evaluations: 2 Packets: 0 Bytes: 20 States: 0 ]\n"
                             "block in all label \"\xff\"\n"
                             "  [ Evaluations: 3 Packets: 0 Bytes: 30 States: 0 ]\n"
                             "block in all label \"\xc3\xa9\"\n"
                             "  [ Evaluations: 4 Packets: 0 Bytes: 40 States: 0 ]\n";
    const RuleCounterMap want = {
        {"block in all label \"\xc3\xa9\"", {4, 40}},
        {"block in all label \"\xef\xbf\xbd\"", {3, 30}},
        {"pass in all label \"a\xef\xbf\xbd" "b\"", {1, 10}},
    };
    EXPECT_EQ(parse_rule_counters(text), want);
    const NatCounterMap want_nat = {{"nat on em\xef\xbf\xbd all -> 1.2.3.4", {0, 5, 1}}};
    EXPECT_EQ(parse_nat_counters(std::string("nat on em\0 all -> 1.2.3.4\n  [ Evaluations: 1 Packets: 0 Bytes: 5 "
                                             "States: 1 ]\n", 77)),
              want_nat);
}

TEST(CollectStats, EmptyListingsStillGiveEverySevenCategories) {
    NiceMock<MockStatsSource> source;
    ON_CALL(source, show_filter_rules()).WillByDefault(Return(StatsText("")));
    ON_CALL(source, show_anchor_filter_rules(_)).WillByDefault(Return(StatsText("")));
    const auto stats = collect_fw_stats(source);
    ASSERT_TRUE(stats);
    EXPECT_EQ(json::write_compact(to_json(*stats)),
              R"({"categories":{"auto_service":{},"default":{},"emergency":{},"local_gw":{},"shared_pre":{},)"
              R"("system":{},"tcp_strict":{}},"system":{},"user":{}})");
}

// The reply written straight from the listings is, byte for byte, the one written from their
// records: anchors in byte order, a rule listed twice (the later wins), rules without counters,
// texts made fit, anchors missing or empty.
TEST(CounterReplyFromListings, TheSameBytesAsFromTheRecords) {
    const std::string rule_nul("pass in all label \"a\0b\"\n  [ Evaluations: 1 Packets: 0 Bytes: 10 States: 0 ]\n", 75);
    struct Texts {
        std::string main;
        std::vector<std::string> anchors;
    };
    const std::vector<Texts> fw_cases = {
        {},
        {"block in all\n  [ Evaluations: 5 Packets: 1 Bytes: 50 States: 0 ]\n"
         "pass out all\n  [ Evaluations: 7 Packets: 1 Bytes: 70 States: 0 ]\n"
         "block in all\n  [ Evaluations: 9 Packets: 1 Bytes: 90 States: 0 ]\n"
         "pass in all\n"
         "anchor \"user\" all\n  [ Evaluations: 2 Packets: 0 Bytes: 0 States: 0 ]\n",
         {"pass quick all label \"\xfe\"\n  [ Evaluations: 3 Packets: 0 Bytes: 30 States: 0 ]\n", "",
          rule_nul, "", "", "match all\n  [ Evaluations: 4 Packets: 0 Bytes: 4 States: 0 ]\n",
          "block all\n  [ Evaluations: 6 Packets: 0 Bytes: 6 States: 0 ]\n",
          "pass all\n  [ Evaluations: 8 Packets: 0 Bytes: 8 States: 0 ]\n"}},
        {"pass all\n  [ Evaluations: 1 Packets: 0 Bytes: 1 States: 0 ]\n", {}},
        // Texts whose escapes order otherwise than the bytes they stand for: a quote (0x22) comes
        // before '#' (0x23) and '[' (0x5b), a tab (0x09) before a blank, yet both are written with
        // a backslash (0x5c) first; the rule listed last wins among equal texts.
        {"pass all label \"a#\"\n  [ Evaluations: 1 Packets: 0 Bytes: 1 States: 0 ]\n"
         "pass all label \"a\"\"\n  [ Evaluations: 2 Packets: 0 Bytes: 2 States: 0 ]\n"
         "pass all label \"a[\"\n  [ Evaluations: 3 Packets: 0 Bytes: 3 States: 0 ]\n"
         "pass all label \"a\\\"\n  [ Evaluations: 4 Packets: 0 Bytes: 4 States: 0 ]\n"
         "pass all label \"a!\"\n  [ Evaluations: 5 Packets: 0 Bytes: 5 States: 0 ]\n"
         "pass all\tlabel \"a\"\n  [ Evaluations: 6 Packets: 0 Bytes: 6 States: 0 ]\n"
         "pass all label \"a\"\"\n  [ Evaluations: 7 Packets: 0 Bytes: 7 States: 0 ]\n",
         {}},
    };
    for (const auto& texts : fw_cases) {
        const auto listings = fw_listings(texts.main, texts.anchors);
        std::string from_records = "<";
        json::StreamWriter records(from_records);
        write_fw_stats(records, parse_fw_stats(listings));
        from_records += ">";
        const auto from_listings = fw_stats_text(listings, "<", ">");
        EXPECT_EQ(from_listings->text(), from_records);
        EXPECT_EQ(from_listings->size(), from_records.size());
    }
    const std::vector<Texts> nat_cases = {
        {},
        {"nat on em0 all -> 1.2.3.4\n  [ Evaluations: 1 Packets: 2 Bytes: 5 States: 1 ]\n"
         "rdr on em0 proto tcp to port 80 -> 10.0.0.1\n  [ Evaluations: 1 Packets: 3 Bytes: 6 States: 2 ]\n"
         "nat on em0 all -> 1.2.3.4\n  [ Evaluations: 1 Packets: 4 Bytes: 7 States: 3 ]\n",
         {std::string("nat on em\0 all -> 1.2.3.4\n  [ Evaluations: 1 Packets: 0 Bytes: 5 States: 1 ]\n", 77),
          "binat on em1 from 10.0.0.2 to any -> 192.0.2.2\n  [ Evaluations: 1 Packets: 0 Bytes: 9 States: 0 ]\n",
          "no nat on em0 from 10.9.0.0/16 to any\n  [ Evaluations: 1 Packets: 0 Bytes: 0 States: 0 ]\n"}},
    };
    for (const auto& texts : nat_cases) {
        const auto listings = nat_listings(texts.main, texts.anchors);
        std::string from_records;
        json::StreamWriter records(from_records);
        write_nat_stats(records, parse_nat_stats(listings));
        EXPECT_EQ(nat_stats_text(listings, "", "")->text(), from_records);
    }
}

// The share a counter query takes covers what its reply holds: what was kept of the listings, and
// half of it again (the buffers it outgrew while read), which the reply's pieces stand in, and the
// list of the pieces, for the shortest rules pf lists, rules as pf lists them, long labelled rules
// and NAT rules.
TEST(CounterReplyFromListings, TheBuildBytesCoverWhatIsKeptAndTheText) {
    struct Case {
        const char* name;
        std::string rule;  // {} stands for the rule's number
        bool nat;
    };
    const std::vector<Case> cases = {
        {"shortest", "pass\n  [ Evaluations: 0 Packets: 0 Bytes: 0 States: 0 ]\n", false},
        {"as listed",
         "pass in quick on vtnet1 inet proto tcp from 10.0.{}.0/24 to any port = 443 flags S/SA keep state\n"
         "  [ Evaluations: 100000  Packets: 5000  Bytes: 6000000  States: 0  ]\n"
         "  [ Inserted: uid 0 pid 1234 State Creations: 0  ]\n",
         false},
        {"labelled", "block drop in log quick on vtnet0 from <t{}> to any label \"\\\"quoted\\\" \\\\ label {}\"\n"
                     "  [ Evaluations: 18446744073709551615  Packets: 1  Bytes: 18446744073709551615  States: 0  ]\n",
         false},
        {"nat", "nat on vtnet0 inet from 10.0.{}.0/24 to any -> 203.0.113.1 port 1024:65535\n"
                "  [ Evaluations: 1  Packets: 18446744073709551615  Bytes: 18446744073709551615  States: 9  ]\n",
         true},
        {"shortest nat", "nat on a all -> 1.2.3.4\n  [ Evaluations: 0 Packets: 0 Bytes: 0 States: 0 ]\n", true},
    };
    constexpr std::size_t kRules = 20000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string listing;
        for (std::size_t i = 0; i < kRules; ++i) {
            std::string rule = c.rule;
            for (auto at = rule.find("{}"); at != std::string::npos; at = rule.find("{}")) {
                rule.replace(at, 2, std::to_string(i));
            }
            listing += rule;
        }
        const auto listings = c.nat ? nat_listings(listing, {}) : fw_listings(listing, {});
        ASSERT_EQ(listings.bytes(), listing.size());
        const auto text = c.nat ? nat_stats_text(listings, "", "") : fw_stats_text(listings, "", "");
        const std::size_t pieces = text->held_bytes() - listings.main.text_bytes();
        const std::size_t held = listings.held_bytes() * 3 / 2 + pieces;
        EXPECT_GE(counter_build_bytes(listings.bytes()), held)
            << "listing " << listings.bytes() << ", text " << text->size();
    }
}

// The listings are read as pfctl prints them, piece by piece, never as whole texts (show_
// readers are not called): cut anywhere, they give the counters and the errors their whole texts
// give.
TEST(CounterListings, ReadAsPfctlPrintsThemInPiecesOfAnySize) {
    const std::string nul_rule("pass in all label \"a\0b\"\n  [ Evaluations: 1 Packets: 0 Bytes: 10 States: 0 ]\n", 75);
    const std::vector<std::string> filter_texts = {
        "block in all\n  [ Evaluations: 5 Packets: 1 Bytes: 50 States: 0 ]\npass in all\npass out all\n"
        "  [ Evaluations: 7 Packets: 1 Bytes: 70 States: 0 ]\r\nblock in all\n  [ Evaluations: 9 Packets: 1 Bytes: 90 "
        "States: 0 ]\n  [ Inserted: uid 0 pid 4242 State Creations: 0     ]\nanchor \"user\" all\n"
        "  [ Evaluations: 2 Packets: 0 Bytes: 0 States: 0 ]\nmatch all\n  [ Evaluations: 4 Packets: 0 Bytes: 4 States: 0 ]",
        nul_rule + "block in all label \"\xc3\xa9\"\n  [ Evaluations: 4 Packets: 0 Bytes: 40 States: 0 ]\n",
        "",
        "pfctl: DIOCGETRULES: Operation not supported by device\n",
        std::string(700, 'x') + "\n",
    };
    const std::vector<std::string> nat_texts = {
        "nat on em0 all -> 1.2.3.4\n  [ Evaluations: 1 Packets: 2 Bytes: 5 States: 1 ]\n"
        "rdr on em0 proto tcp to port 80 -> 10.0.0.1\n  [ Evaluations: 1 Packets: 3 Bytes: 6 States: 123456]\n"
        "nat on em0 all -> 1.2.3.4\n  [ Evaluations: 1 Packets: 4 Bytes: 7 States: 3 ]\n",
        "pass in all\n",
    };
    for (const bool nat : {false, true}) {
        for (const auto& text : nat ? nat_texts : filter_texts) {
            // The whole text from the show_ reader of the main rule set, and of the anchor "user".
            NiceMock<MockStatsSource> whole;
            ON_CALL(whole, show_filter_rules()).WillByDefault(Return(StatsText(text)));
            ON_CALL(whole, show_nat_rules()).WillByDefault(Return(StatsText(text)));
            ON_CALL(whole, show_anchor_filter_rules(_)).WillByDefault([&](const std::string& a) {
                return StatsText(a == "user" ? text : "");
            });
            ON_CALL(whole, show_anchor_nat_rules(_)).WillByDefault([&](const std::string& a) {
                return StatsText(a == "user" ? text : "");
            });
            const auto want = nat ? read_nat_listings(whole) : read_fw_listings(whole);
            for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{16}, std::size_t{4096}}) {
                SCOPED_TRACE(::testing::Message() << (nat ? "nat: " : "filter: ") << text.substr(0, 40) << " in pieces of "
                                                  << piece);
                NiceMock<MockStatsSource> source;
                EXPECT_CALL(source, show_filter_rules()).Times(0);
                EXPECT_CALL(source, show_nat_rules()).Times(0);
                EXPECT_CALL(source, show_anchor_filter_rules(_)).Times(0);
                EXPECT_CALL(source, show_anchor_nat_rules(_)).Times(0);
                ON_CALL(source, read_rules(_, _, _))
                    .WillByDefault([&](RuleListing, const std::string& anchor, const utils::OutputSink& sink) {
                        const std::string_view printed = anchor.empty() || anchor == "user" ? std::string_view(text) : std::string_view();
                        for (std::size_t at = 0; at < printed.size(); at += piece) sink(printed.substr(at, piece));
                        return tl::expected<bool, utils::CommandError>(true);
                    });
                const auto got = nat ? read_nat_listings(source) : read_fw_listings(source);
                ASSERT_EQ(got.has_value(), want.has_value());
                if (!want) {
                    EXPECT_EQ(got.error().message, want.error().message);
                    continue;
                }
                EXPECT_EQ(got->bytes(), 2 * text.size());
                if (nat) {
                    EXPECT_EQ(parse_nat_stats(*got), parse_nat_stats(*want));
                } else {
                    EXPECT_EQ(parse_fw_stats(*got), parse_fw_stats(*want));
                }
            }
        }
    }
}

// An anchor that cannot be listed after printing part of its listing reads as empty: what it
// printed is dropped. The main rule set failing so is an error.
TEST(CounterListings, WhatAFailedListingPrintedIsDropped) {
    const std::string rule = "pass in all\n  [ Evaluations: 1 Packets: 0 Bytes: 10 States: 0 ]\n";
    NiceMock<MockStatsSource> source;
    bool main_fails = false;
    ON_CALL(source, read_rules(_, _, _))
        .WillByDefault([&](RuleListing, const std::string& anchor,
                           const utils::OutputSink& sink) -> tl::expected<bool, utils::CommandError> {
            sink(rule);
            if (anchor.empty()) {
                if (main_fails) return tl::unexpected(testing::non_zero_error("/sbin/pfctl", "-s rules -v", 1, "gone\n"));
                return true;
            }
            return anchor != "user";
        });
    const auto stats = collect_fw_stats(source);
    ASSERT_TRUE(stats) << stats.error().message;
    EXPECT_EQ(stats->system, (RuleCounterMap{{"pass in all", {1, 10}}}));
    EXPECT_TRUE(stats->user.empty());
    EXPECT_EQ(stats->categories.at("default"), (RuleCounterMap{{"pass in all", {1, 10}}}));
    main_fails = true;
    const auto failed = collect_fw_stats(source);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "/sbin/pfctl -s rules -v failed (code 1): gone");
}

}  // namespace
}  // namespace zelkor::pf
