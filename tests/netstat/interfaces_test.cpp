#include "netstat/interfaces.hpp"

#include <gtest/gtest.h>

#include "../support/log_capture.hpp"
#include "json/stream.hpp"
#include "json/text.hpp"
#include "json/write.hpp"
#include "utils/log.hpp"

namespace zelkor::netstat {
namespace {

using testing::LogCapture;

// The shape FreeBSD prints: two address columns, errors and collisions between the counters.
constexpr const char* kListing =
    "Name    Mtu Network       Address              Ipkts Ierrs Idrop     Ibytes    Opkts Oerrs     Obytes  Coll\n"
    "em0    1500 <Link#1>      00:0c:29:aa:bb:cc   123456     0     7  987654321    65432     0   12345678     0\n"
    "lo0   16384 <Link#2>      lo0                    100     0     0       5000      100     0       5000     0\n"
    "pfsync0 1500 <Link#3>     pfsync0                  0     0     -          0        0     0          0     0\n";

struct Levels {
    Levels() : before(log::threshold()) { log::set_threshold(log::Level::Debug); }
    ~Levels() { log::set_threshold(before); }
    log::Level before;
};

TEST(NetstatInterfaces, ReadsFreeBsdListing) {
    Levels levels;
    LogCapture logs;
    const auto m = parse_netstat_interfaces(kListing);
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m.at("em0"), (InterfaceCounters{987654321, 12345678, 123456, 65432, 7}));
    EXPECT_EQ(m.at("lo0"), (InterfaceCounters{5000, 5000, 100, 100, 0}));
    EXPECT_EQ(m.at("pfsync0"), (InterfaceCounters{}));
    ASSERT_EQ(logs.events().size(), 1u);
    EXPECT_EQ(logs.events()[0].text, "Failed to parse Idrop for interface pfsync0: Some(\"-\")");
    EXPECT_EQ(logs.events()[0].target, "zelkor_edge_daemon::netstat");
}

// FreeBSD's `netstat -biW -f link`: whole names, a '*' after the name of an interface that is
// down, and an Address column left blank for a link address with neither name nor address.
TEST(NetstatInterfaces, ReadsFreeBsdsWholeNamesStarredAndBlankAddresses) {
    const auto m = parse_netstat_interfaces(
        "Name               Mtu Network       Address              Ipkts Ierrs Idrop     Ibytes    Opkts Oerrs     Obytes  Coll\n"
        "vtnet0            1500 <Link#1>      58:9c:fc:00:00:01   123456     0     0   98765432    65432     0    1234567     0\n"
        "vtnet1            1500 <Link#2>      58:9c:fc:00:00:02       10     0     1       1000       20     0       2000     0\n"
        "em0.100           1500 <Link#3>      58:9c:fc:00:00:03        5     0     0        500        6     0        600     0\n"
        "vlan100           1500 <Link#4>      58:9c:fc:00:00:04        7     0     0        700        8     0        800     0\n"
        "em1*              1500 <Link#5>      58:9c:fc:00:00:05        1     0     0        100        2     0        200     0\n"
        "enc0              1536 <Link#6>                               3     0     0        300        4     0        400     0\n"
        "lo0              16384 <Link#7>      lo0                     12     0     0        864       12     0        864     0\n");
    const std::map<std::string, InterfaceCounters> got(m.begin(), m.end());
    EXPECT_EQ(got, (std::map<std::string, InterfaceCounters>{{"em0.100", {500, 600, 5, 6, 0}},
                                                             {"em1", {100, 200, 1, 2, 0}},
                                                             {"enc0", {300, 400, 3, 4, 0}},
                                                             {"lo0", {864, 864, 12, 12, 0}},
                                                             {"vlan100", {700, 800, 7, 8, 0}},
                                                             {"vtnet0", {98765432, 1234567, 123456, 65432, 0}},
                                                             {"vtnet1", {1000, 2000, 10, 20, 1}}}));
}

TEST(NetstatInterfaces, HeaderFoundByNameAndColumnsByName) {
    struct Case {
        const char* name;
        std::string text;
        std::map<std::string, InterfaceCounters> want;
    };
    const Case cases[] = {
        {"banner, blank lines, indented header",
         "netstat listing\n\n   Name Ipkts Idrop Ibytes Opkts Obytes\r\n em1 1 2 3 4 5\r\n",
         {{"em1", {3, 5, 1, 4, 2}}}},
        {"other order, extra columns", "Name Obytes X Opkts Ibytes Idrop Ipkts\nem0 10 x 20 30 40 50\n",
         {{"em0", {30, 10, 50, 20, 40}}}},
        {"later line of a name wins; a second header is data",
         "Name Ipkts Idrop Ibytes Opkts Obytes\nem0 1 1 1 1 1\nName Ipkts Idrop Ibytes Opkts Obytes\nem0 2 2 2 2 2\n",
         {{"Name", {}}, {"em0", {2, 2, 2, 2, 2}}}},
        {"line one word short is skipped", "Name Ipkts Idrop Ibytes Opkts Obytes\nem0 1 2 3 4\nem1 1 2 3 4 5\n",
         {{"em1", {3, 5, 1, 4, 2}}}},
        {"largest u64 read, larger is 0",
         "Name Ipkts Idrop Ibytes Opkts Obytes\nem0 18446744073709551615 0 18446744073709551616 +7 -1\n",
         {{"em0", {0, 0, 18446744073709551615ull, 7, 0}}}},
        {"names sort by bytes", "Name Ipkts Idrop Ibytes Opkts Obytes\nvlan2 0 0 0 0 0\nvlan10 0 0 0 0 0\nEm0 0 0 0 0 0\n",
         {{"Em0", {}}, {"vlan10", {}}, {"vlan2", {}}}},
        {"past nineteen digits: leading zeros read, twenty nines and non-numbers are 0",
         "Name Ipkts Idrop Ibytes Opkts Obytes\nem0 00000000000000000042 99999999999999999999 9999999999999999999 + 1a\n",
         {{"em0", {9999999999999999999ull, 0, 42, 0, 0}}}},
        {"names alike in their first eight bytes: the later line still wins",
         "Name Ipkts Idrop Ibytes Opkts Obytes\nvlan1000a 1 1 1 1 1\nvlan1000b 3 3 3 3 3\nvlan1000 4 4 4 4 4\n"
         "vlan100\xff 5 5 5 5 5\nvlan1000a 2 2 2 2 2\n",
         {{"vlan1000", {4, 4, 4, 4, 4}},
          {"vlan1000a", {2, 2, 2, 2, 2}},
          {"vlan1000b", {3, 3, 3, 3, 3}},
          {"vlan100\xef\xbf\xbd", {5, 5, 5, 5, 5}}}},
        {"a NUL or bytes that are no UTF-8 in a name come as U+FFFD; names made alike are one",
         std::string("Name Ipkts Idrop Ibytes Opkts Obytes\nem\0 1 1 1 1 1\nem\xfe 2 2 2 2 2\nem\xff* 3 3 3 3 3\n"
                     "\xc3\xa9m0 4 4 4 4 4\n",
                     95),
         {{"em\xef\xbf\xbd", {3, 3, 3, 3, 3}}, {"\xc3\xa9m0", {4, 4, 4, 4, 4}}}},
        {"no header", "em0 1 2 3 4 5\n", {}},
        {"empty", "", {}},
        {"header without Idrop", "Name Ipkts Ibytes Opkts Obytes\nem0 1 2 3 4\n", {}},
    };
    for (const auto& c : cases) {
        const auto got = parse_netstat_interfaces(c.text);
        const std::map<std::string, InterfaceCounters> plain(got.begin(), got.end());
        EXPECT_EQ(plain, c.want) << c.name;
    }
}

TEST(NetstatInterfaces, Warnings) {
    Levels levels;
    LogCapture logs;
    parse_netstat_interfaces("Name Ipkts Ibytes Opkts Obytes\nem0 1 2 3 4\n");
    parse_netstat_interfaces("nothing here\n");
    parse_netstat_interfaces("Name Ipkts Idrop Ibytes Opkts Obytes\nem0 1 2 3 4\n");
    const auto events = logs.events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].text,
              "Unexpected netstat header: expected columns Name, Ipkts, Idrop, Ibytes, Opkts, Obytes; got: [\"Name\", "
              "\"Ipkts\", \"Ibytes\", \"Opkts\", \"Obytes\"]");
    EXPECT_EQ(events[0].level, spdlog::level::warn);
    EXPECT_EQ(events[1].text, "No netstat header line found in output");
    EXPECT_EQ(events[2].text, "Skipping short netstat line (5 parts, need at least 6): em0 1 2 3 4");
    EXPECT_EQ(events[2].level, spdlog::level::debug);
}

// What a query answers with an error rather than an empty map: a text without netstat's header
// (an error text, garbage, nothing at all), or one whose header lacks a column read.
TEST(NetstatInterfaces, ATextWithoutTheTableIsNoTable) {
    const struct {
        std::string text;
        std::optional<std::string> error;
    } cases[] = {
        {kListing, std::nullopt},
        {"\n banner\nName Ipkts Idrop Ibytes Opkts Obytes\n", std::nullopt},
        {"", "netstat -bi printed no interface table: "},
        {"netstat: kvm_openfiles: /dev/mem: No such file or directory\n",
         "netstat -bi printed no interface table: netstat: kvm_openfiles: /dev/mem: No such file or directory\\n"},
        {std::string("\0\xff garbage", 10), "netstat -bi printed no interface table: \\u0000\\xff garbage"},
        {"Name Ipkts Ibytes Opkts Obytes\nem0 1 2 3 4\n",
         "netstat -bi printed no interface table: Unexpected netstat header: expected columns Name, Ipkts, Idrop, "
         "Ibytes, Opkts, Obytes; got: [\"Name\", \"Ipkts\", \"Ibytes\", \"Opkts\", \"Obytes\"]"},
    };
    for (const auto& c : cases) {
        const auto checked = check_interface_table(c.text, "netstat -bi");
        if (c.error) {
            ASSERT_FALSE(checked) << c.text;
            EXPECT_EQ(checked.error().message, *c.error);
        } else {
            EXPECT_TRUE(checked) << checked.error().message;
        }
    }
}

// Listings of every shape the parse reads, each as one text.
std::vector<std::string> listings() {
    std::string long_garbage(600, 'x');
    long_garbage.replace(511, 2, "\xc3\xa9");  // a character across the cut of a quoted text
    return {
        kListing,
        "Name Mtu Network Address Ipkts Ierrs Idrop Ibytes Opkts Oerrs Obytes Coll\n"
        "enc0 1536 <Link#6> 3 0 0 300 4 0 400 0\nem1* 1500 <Link#5> 58:9c:fc:00:00:05 1 0 0 100 2 0 200 0",
        "netstat listing\n\n   Name Ipkts Idrop Ibytes Opkts Obytes\r\n em1 1 2 3 4 5\r\n",
        "Name Ipkts Idrop Ibytes Opkts Obytes\nem0 1 1 1 1 1\nName Ipkts Idrop Ibytes Opkts Obytes\nem0 2 2 2 2 2\n",
        "Name Ipkts Idrop Ibytes Opkts Obytes\nem0 1 2 3 4\nem1 1 2 3 4 5\nem1 6 7 8 9 10\n",
        "Name Ipkts Idrop Ibytes Opkts Obytes\nem0 18446744073709551615 0 18446744073709551616 +7 -1\n"
        "em\"1\\ 10000000000000000000 9999999999999999999 99 100 101\n",
        std::string("Name Ipkts Idrop Ibytes Opkts Obytes\nem\0 1 1 1 1 1\nem\xfe 2 2 2 2 2\n\xc3\xa9m0 4 4 4 4 4\n", 80),
        "em0 1 2 3 4 5\n",
        "",
        "Name Ipkts Ibytes Opkts Obytes\nem0 1 2 3 4\nName Ipkts Idrop Ibytes Opkts Obytes\nem0 1 2 3 4 5\n",
        long_garbage,
        "netstat: -----BEGIN PRIVATE KEY-----\nMIIE\n",
    };
}

// netstat's table read as the runner hands it on, in pieces cut anywhere, reads as the whole text
// does: the same counters, and the same error for a text that holds no table (quoted as the
// whole text would be, a private key never shown).
TEST(NetstatInterfaces, ReadInPiecesAsTheWholeText) {
    for (const auto& text : listings()) {
        const auto whole = check_interface_table(text, "netstat -biW");
        const auto want = parse_netstat_interfaces(text);
        for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, std::size_t{64}}) {
            SCOPED_TRACE(::testing::Message() << json::quote_debug(text) << " in pieces of " << piece);
            InterfaceTableReader reader;
            const auto sink = reader.sink();
            for (std::size_t at = 0; at < text.size(); at += piece) sink(std::string_view(text).substr(at, piece));
            reader.finish();
            const auto checked = reader.check("netstat -biW");
            ASSERT_EQ(checked.has_value(), whole.has_value());
            if (!whole) {
                EXPECT_EQ(checked.error().message, whole.error().message);
            }
            const auto table = std::move(reader).table();
            InterfaceCounterMap got;
            table.for_each([&](const InterfaceTable::Entry& e) { got.emplace(std::string(e.name), e.counters); });
            EXPECT_EQ(got, want);
        }
    }
}

// The reply's text is laid out once at its size: the size the table tells is the one written.
TEST(NetstatInterfaces, TheTableTellsTheSizeOfItsText) {
    for (const auto& text : listings()) {
        SCOPED_TRACE(json::quote_debug(text));
        InterfaceTableReader reader;
        reader.feed(text);
        reader.finish();
        const auto table = std::move(reader).table();
        std::string written;
        json::StreamWriter w(written);
        write_interface_counters(w, table);
        EXPECT_EQ(table.reply_bytes(), written.size());
        EXPECT_EQ(written, json::write_compact(to_json(parse_netstat_interfaces(text))));
    }
}

TEST(NetstatInterfaces, JsonInByteOrder) {
    InterfaceCounterMap m;
    m["em0"] = {1, 2, 3, 4, 5};
    EXPECT_EQ(json::write_compact(to_json(m)),
              R"({"em0":{"dropped":5,"rx_bytes":1,"rx_pkts":3,"tx_bytes":2,"tx_pkts":4}})");
    EXPECT_EQ(json::write_compact(to_json(InterfaceCounterMap{})), "{}");
}

}  // namespace
}  // namespace zelkor::netstat
