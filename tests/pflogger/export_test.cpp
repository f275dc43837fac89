#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "../support/pcap_file.hpp"
#include "../support/temp_dir.hpp"
#include "pflogger/export.hpp"
#include "pflogger/record.hpp"

namespace zelkor::pflogger {
namespace {

using testing::TempDir;

using testing::decode_base64;

// The packets of a pcap file as real libpcap reads them, with its link type.
std::vector<testing::PcapPacket> read_with_libpcap(const std::vector<std::uint8_t>& file, int* linktype = nullptr,
                                                   int* snaplen = nullptr) {
    auto read = testing::read_pcap(file);
    if (linktype) *linktype = read.linktype;
    if (snaplen) *snaplen = read.snaplen;
    return read.packets;
}

PflogRow row(std::vector<std::uint8_t> data) { return PflogRow{1, 0, std::move(data), 0, std::string()}; }

std::vector<std::uint8_t> payload(std::size_t n, std::uint8_t seed) {
    std::vector<std::uint8_t> b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i);
    return b;
}

TEST(PacketRecord, PrefixIsLittleEndian) {
    const auto r = encode_packet_record(0x0102030405060708, 999999, 3, 1500, std::vector<std::uint8_t>{0xaa, 0xbb, 0xcc});
    const std::vector<std::uint8_t> want = {
        0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // seconds
        0x3f, 0x42, 0x0f, 0x00, 0x00, 0x00, 0x00, 0x00,  // microseconds
        0x03, 0x00, 0x00, 0x00,                          // captured length
        0xdc, 0x05, 0x00, 0x00,                          // wire length
        0xaa, 0xbb, 0xcc,
    };
    EXPECT_EQ(r, want);
}

TEST(Base64, StandardAlphabetWithPadding) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "+/8="},
    };
    for (const auto& [in, want] : cases) {
        const std::vector<std::uint8_t> b(in.begin(), in.end());
        EXPECT_EQ(base64_encode(b), want) << in;
    }
}

TEST(PcapExport, NoRowsIsTheEmptyText) { EXPECT_EQ(build_pcap_base64({}), ""); }

TEST(PcapExport, OnePacketOfSixtyBytes) {
    const auto bytes = payload(60, 7);
    const std::vector<PflogRow> rows = {row(encode_packet_record(1700000000, 123456, 60, 60, bytes))};
    const auto text = build_pcap_base64(rows);
    EXPECT_EQ(text.size(), 136u);
    EXPECT_EQ(text.substr(text.size() - 2), "==");
    const auto file = decode_base64(text);
    ASSERT_EQ(file.size(), 100u);
    int linktype = 0, snaplen = 0;
    const auto packets = read_with_libpcap(file, &linktype, &snaplen);
    EXPECT_EQ(linktype, 117);
    EXPECT_EQ(snaplen, 65535);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].sec, 1700000000u);
    EXPECT_EQ(packets[0].usec, 123456u);
    EXPECT_EQ(packets[0].len, 60u);
    EXPECT_EQ(packets[0].bytes, bytes);
}

TEST(PcapExport, MalformedRecordsAreSkippedOrCut) {
    // Too short for the prefix: skipped, only the global header remains.
    const auto only_short = build_pcap(std::vector<PflogRow>{row({1, 2, 3}), row({})});
    EXPECT_EQ(only_short.size(), 24u);
    EXPECT_EQ(build_pcap_base64(std::vector<PflogRow>{row({1, 2, 3})}), base64_encode(only_short));

    // A captured length beyond the bytes present: cut to what is there. A time of 2^32 s or more
    // keeps its low 32 bits.
    auto cut = encode_packet_record((std::int64_t{1} << 32) + 5, 9, 100, 1400, payload(10, 1));
    const std::vector<PflogRow> rows = {row(cut), row({0}), row(encode_packet_record(6, 0, 2, 2, payload(2, 50)))};
    const auto packets = read_with_libpcap(build_pcap(rows));
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0].sec, 5u);
    EXPECT_EQ(packets[0].caplen, 10u);
    EXPECT_EQ(packets[0].len, 1400u);
    EXPECT_EQ(packets[0].bytes, payload(10, 1));
    EXPECT_EQ(packets[1].sec, 6u);
    EXPECT_EQ(packets[1].bytes, payload(2, 50));
}

TEST(PcapExport, FetchReadsItsOwnConnection) {
    TempDir dir;
    const auto path = pflog_db_file(dir.path());
    {
        auto db = open_pflog_db(path);
        ASSERT_TRUE(db);
        for (int i = 1; i <= 3; ++i) {
            ASSERT_TRUE(insert_packet(*db, 100 * i, encode_packet_record(100 * i, i, 4, 4, payload(4, i)), i, ""));
        }
    }
    auto all = fetch_pflog_pcap(path, 3000, 0, 0);
    ASSERT_TRUE(all);
    const auto packets = read_with_libpcap(decode_base64(*all));
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(packets[2].bytes, payload(4, 3));

    // 2^63 and above are negative once signed: absent bounds, the default limit.
    auto huge = fetch_pflog_pcap(path, UINT64_MAX, UINT64_MAX, std::uint64_t{1} << 63);
    ASSERT_TRUE(huge);
    EXPECT_EQ(*huge, *all);
    auto none = fetch_pflog_pcap(path, 0, 301, 0);
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, "");

    auto missing = fetch_pflog_pcap(dir.path() + "/nope/zelkor_edge_pflog.db", 0, 0, 0);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "Failed to open database: " + dir.path() + "/nope/zelkor_edge_pflog.db");
}

// A query measures its rows, makes room for them, then fetches them: the rows fetched are the
// ones measured, whatever the capture thread wrote in between, for every shape of selection.
TEST(PflogSnapshot, FetchesTheRowsItMeasured) {
    TempDir dir;
    const std::string file = pflog_db_file(dir.path());
    auto writer = open_pflog_db(file);
    ASSERT_TRUE(writer);
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(insert_packet(*writer, 100 + 10 * i, payload(10 + i, 1), 1, "pass"));
    const struct {
        std::uint64_t limit, ts_start, ts_finish;
    } cases[] = {{0, 0, 0}, {3, 0, 0}, {3, 0, 150}, {3, 130, 0}, {0, 120, 170}, {0, 170, 120}};
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("limit {} ts_start {} ts_finish {}", c.limit, c.ts_start, c.ts_finish));
        auto snapshot = PflogSnapshot::open(file, c.limit, c.ts_start, c.ts_finish);
        ASSERT_TRUE(snapshot) << snapshot.error().message;
        const PacketsSize measured = (*snapshot)->size();
        // Larger packets logged meanwhile, inside every range asked for.
        for (int i = 0; i < 5; ++i) ASSERT_TRUE(insert_packet(*writer, 100 + 20 * i, payload(5000, 2), 1, "pass"));
        auto rows = (*snapshot)->fetch();
        ASSERT_TRUE(rows) << rows.error().message;
        std::size_t bytes = 0;
        for (const auto& r : *rows) bytes += r.data.size() + (r.rule ? r.rule->size() : 0);
        EXPECT_EQ(rows->size(), measured.rows);
        EXPECT_EQ(bytes, measured.bytes);
        EXPECT_GE(pflog_build_bytes(measured), bytes + (build_pcap_base64(*rows).size()));
    }
}

// What a snapshot's connection holds stays within what its build counts for it, however many rows
// it reads: an export in flight holds its rows and its reply, not a page cache of megabytes.
TEST(PflogSnapshot, ItsConnectionHoldsWhatItsBuildCounts) {
    TempDir dir;
    const std::string file = pflog_db_file(dir.path());
    {
        auto writer = open_pflog_db(file);
        ASSERT_TRUE(writer);
        PacketBatch batch(*writer);
        for (int i = 0; i < 3000; ++i) ASSERT_TRUE(batch.add(1000 + i, payload(1500, static_cast<std::uint8_t>(i)), 1));
        ASSERT_TRUE(batch.commit());
    }
    const std::int64_t before = sqlite3_memory_used();
    auto snapshot = PflogSnapshot::open(file, 3000, 0, 0);
    ASSERT_TRUE(snapshot) << snapshot.error().message;
    ASSERT_EQ((*snapshot)->size().rows, 3000u);
    const std::int64_t measuring = sqlite3_memory_used() - before;
    EXPECT_LE(measuring, static_cast<std::int64_t>(kSnapshotConnectionBytes)) << "the rows' pages are not all kept";
    EXPECT_GE(pflog_build_bytes((*snapshot)->size()), kSnapshotConnectionBytes + (*snapshot)->size().bytes);
}

}  // namespace
}  // namespace zelkor::pflogger
