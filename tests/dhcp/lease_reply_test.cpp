// The reply of the leases query written while the lease file is read, a chunk at a time: the bytes
// of the list that parse_dhcp_leases reads from the whole text, whatever the chunks; past its limit
// only sizes are kept, and the refusal still counts the whole reply.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../support/temp_dir.hpp"

#include "dhcp/lease_reply.hpp"
#include "dhcp/leases.hpp"
#include "json/stream.hpp"

namespace zelkor::dhcp {
namespace {

constexpr const char* kAnyProgram = "/bin/sh";  // any executable stands for dhcpd here

// The reply as the whole-text road writes it, bound by `limit` as the query's writer is.
struct WrittenReply {
    std::string text;
    std::size_t size = 0;
    std::size_t count = 0;
};
WrittenReply written_whole(std::string_view file_text, std::size_t limit = json::StreamWriter::kCutHead * 1024) {
    const auto leases = parse_dhcp_leases(file_text);
    WrittenReply out;
    json::StreamWriter w(out.text, limit);
    write_dhcp_leases(w, leases);
    out.size = w.size();
    out.count = leases.size();
    return out;
}

// `n` addresses, each with an older block before its last one; every fifth without an end.
std::string lease_file_of(int n) {
    std::string text = "# The format of this file is documented in the dhcpd.leases(5) manual page.\n";
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < n; ++i) {
            text += fmt::format("lease 10.0.{}.{} {{\n  starts 4 2026/12/10 08:{:02}:02;\n", (n - i) / 250, (n - i) % 250,
                                i % 60);
            if (i % 5) text += "  ends 4 2026/12/10 20:15:02;\n";
            text += round ? "  binding state active;\n  next binding state free;\n" : "  binding state free;\n";
            text += fmt::format("  hardware ethernet 02:00:00:00:{:02x}:{:02x};\n}}\n", i / 256, i % 256);
        }
    }
    return text;
}

// Every form the reader takes (the grammar of the whole-text reader), split by chunks of every
// size: a line, a "\r\n", a UTF-8 sequence and the closing brace cut anywhere.
TEST(LeaseReply, ChunksOfAnySizeReadTheLinesOfTheWholeText) {
    const std::string text =
        "authoring-byte-order little-endian;\n"
        "lease 10.0.0.10 {\n  starts 1 2026/12/14 10:00:00;\n  ends 1 2026/12/14 22:00:00;\n"
        "  binding state active;\n  next binding state free;\n  hardware ethernet 02:00:00:00:00:0a;\n"
        "  client-hostname \"caf\xc3\xa9-\xf0\x9f\x96\xa5\";\n}\n"
        "lease 10.0.0.9 {\r\n\tstarts 1 2026/12/14 09:00:00;\r\n\tends never;\r\n\tbinding state \xc3\xa9t\xc3\xa9;\r\n}\r\n"
        "lease fe80::1 {\n  binding state free;\n}\n"
        "lease 10.0.0.2 {\n  hardware ethernet 02:00:00:00:00:02;\n  binding state active;\n}\n"
        "lease 10.0.0.2 {\n  binding state free;\n}\n"
        "lease 10.0.0.3 {\n  binding state active;\n};\n"
        "lease 10.0.0.4 {\n  binding state backup;\n}" +
        std::string(300, ' ') +
        "\n"
        "lease 10.0.0.5 {\n  binding state active;\n}";  // the last line has no newline
    zelkor::testing::TempDir dir;
    const config::DhcpSettings settings{dir.write("dhcpd.leases", text), 1, 1};
    const WrittenReply whole = written_whole(text);
    ASSERT_EQ(whole.count, 6u);
    for (const std::size_t chunk : {1, 2, 3, 5, 7, 64, 4096, 1 << 16}) {
        SCOPED_TRACE(chunk);
        const auto reply = read_dhcp_lease_reply(settings, 1u << 20, kAnyProgram, chunk);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->text, whole.text);
        EXPECT_EQ(reply->size, whole.size);
        EXPECT_EQ(reply->count, whole.count);
        EXPECT_EQ(reply->file_bytes, text.size());
        const auto leases = read_dhcp_leases(settings, kAnyProgram);
        ASSERT_TRUE(leases);
        EXPECT_EQ(*leases, parse_dhcp_leases(text));
    }

    // A byte that is not UTF-8 fails the read wherever the chunks fall, and in the last line too.
    for (const std::string& bad : {text + "\n# \xff\n", std::string("lease 10.0.0.1 {\n}\n# \xc3"), "# \xe2\x82\n" + text}) {
        dir.write("bad.leases", bad);
        for (const std::size_t chunk : {1, 3, 1 << 16}) {
            const auto reply = read_dhcp_lease_reply(config::DhcpSettings{dir.file("bad.leases"), 1, 1}, 1u << 20, kAnyProgram, chunk);
            ASSERT_FALSE(reply);
            EXPECT_EQ(display_dhcp_error(reply.error()),
                      "Failed to read lease file " + dir.file("bad.leases") + ": stream did not contain valid UTF-8");
        }
    }
}

TEST(LeaseReply, AMissingFileIsAnEmptyListAndNoDhcpdIsAnError) {
    zelkor::testing::TempDir dir;
    auto reply = read_dhcp_lease_reply(config::DhcpSettings{dir.file("missing.leases"), 1, 1}, 1u << 20, kAnyProgram);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->text, R"({"leases":[]})");
    EXPECT_EQ(reply->size, reply->text.size());
    EXPECT_EQ(reply->count, 0u);

    reply = read_dhcp_lease_reply(config::DhcpSettings{dir.path(), 1, 1}, 1u << 20, kAnyProgram);
    ASSERT_FALSE(reply);
    EXPECT_EQ(display_dhcp_error(reply.error()), "Failed to read lease file " + dir.path() + ": Is a directory (os error 21)");

    reply = read_dhcp_lease_reply(config::DhcpSettings{dir.file("missing.leases"), 1, 1}, 1u << 20, dir.file("no-dhcpd"));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, DhcpError::Kind::DhcpdNotAvailable);
}

// Past the limit the reply is refused: its size and count are the whole reply's, its text is the
// beginning a writer bound by the limit keeps, and the texts of the leases are let go on the way.
// Where the addresses and their sizes would take more than the limit themselves, the addresses
// past that point are left out: the size and count are what the reply is at least, over the limit.
TEST(LeaseReply, PastTheLimitOnlySizesAreKept) {
    const std::string text = lease_file_of(2000);
    zelkor::testing::TempDir dir;
    const config::DhcpSettings settings{dir.write("dhcpd.leases", text), 1, 1};
    const WrittenReply whole = written_whole(text);
    ASSERT_EQ(whole.count, 2000u);
    const auto served = read_dhcp_lease_reply(settings, whole.size, kAnyProgram);
    ASSERT_TRUE(served);
    EXPECT_EQ(served->text, whole.text) << "a reply of exactly the limit is kept whole";
    for (const std::size_t limit : {std::size_t{0}, std::size_t{12}, std::size_t{13}, std::size_t{200}, std::size_t{4000},
                                    json::StreamWriter::kCutHead - 1, json::StreamWriter::kCutHead,
                                    json::StreamWriter::kCutHead + 150, std::size_t{40000}, whole.size - 1}) {
        SCOPED_TRACE(limit);
        const WrittenReply bound = written_whole(text, limit);
        const auto reply = read_dhcp_lease_reply(settings, limit, kAnyProgram, 4096);
        ASSERT_TRUE(reply);
        // 2,000 addresses and their sizes take some 200 kB.
        EXPECT_EQ(reply->at_least, limit <= 40000);
        if (reply->at_least) {
            EXPECT_GT(reply->size, limit);
            EXPECT_LE(reply->size, whole.size);
            EXPECT_LT(reply->count, whole.count);
            EXPECT_EQ(reply->text, "");
            continue;
        }
        EXPECT_EQ(reply->size, whole.size);
        EXPECT_EQ(reply->count, whole.count);
        EXPECT_EQ(reply->text, bound.text);
        EXPECT_LE(reply->text.size(), json::StreamWriter::kCutHead);
        // What it held past the limit: the addresses and their sizes, not the objects nor the text.
        if (limit <= 40000) {
            EXPECT_LT(reply->peak_bytes, served->peak_bytes / 2);
        }
    }
}

// A refused reply costs what the limit lets a reply take, whatever the lease file: up to the limit
// the objects and their addresses (as a reply within it), past it the addresses kept for its size
// stop at the limit, and the file is not read again, nor further than where the addresses seen make
// the refusal certain.
TEST(LeaseReply, ARefusalHoldsNoMoreThanTheLimit) {
    const std::string text = lease_file_of(20000);
    zelkor::testing::TempDir dir;
    const config::DhcpSettings settings{dir.write("dhcpd.leases", text), 1, 1};
    const WrittenReply whole = written_whole(text);
    const std::size_t buffers = LeaseFile::buffer_bytes(LeaseFile::kChunkBytes);
    for (const std::size_t limit : {std::size_t{1} << 10, std::size_t{64} << 10, std::size_t{256} << 10}) {
        SCOPED_TRACE(limit);
        const auto reply = read_dhcp_lease_reply(settings, limit, kAnyProgram);
        ASSERT_TRUE(reply);
        EXPECT_TRUE(reply->at_least);
        EXPECT_GT(reply->size, limit);
        EXPECT_LE(reply->size, whole.size);
        EXPECT_LE(reply->peak_bytes, 3 * limit + buffers + (4u << 10));
        EXPECT_LT(reply->file_bytes, text.size() / 2) << "read as far as the refusal is certain";
    }
}

// An address's later block may be shorter than its earlier one: a reply that passed its limit on
// the way and ends within it is served whole all the same.
TEST(LeaseReply, BackUnderTheLimitIsServedWhole) {
    std::string text = lease_file_of(200);
    text = "lease 10.0.0.1 {\n  starts 4 2026/12/10 08:15:02;\n  ends 4 2026/12/10 20:15:02;\n"
           "  binding state active;\n  hardware ethernet 02:00:00:00:00:01;\n}\n" +
           text + "lease 10.0.0.1 {\n  binding state free;\n}\n";
    zelkor::testing::TempDir dir;
    const config::DhcpSettings settings{dir.write("dhcpd.leases", text), 1, 1};
    const WrittenReply whole = written_whole(text);
    ASSERT_GT(whole.size, json::StreamWriter::kCutHead) << "more than the beginning a refusal keeps";
    // The blocks of 10.0.0.1 before its last are some 50 bytes longer: at this limit the reply
    // passed it before the last block came.
    const auto reply = read_dhcp_lease_reply(settings, whole.size + 10, kAnyProgram);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->text, whole.text);
    EXPECT_EQ(reply->size, whole.size);
    EXPECT_EQ(reply->count, whole.count);
}

// Whether a reply is refused before the whole file is read is decided by what no later block can
// change: every address stays in the reply, but its lease may get shorter. A file whose leases all
// shrink after the reply passed its limit, ending within it, is served whole, at every limit from
// there; a limit under the shortest the addresses can make it is refused without reading on.
TEST(LeaseReply, ARefusalBeforeTheEndIsCertain) {
    std::string text = lease_file_of(3000);
    for (int i = 0; i < 3000; ++i) text += fmt::format("lease 10.0.{}.{} {{\n}}\n", (3000 - i) / 250, (3000 - i) % 250);
    zelkor::testing::TempDir dir;
    const config::DhcpSettings settings{dir.write("dhcpd.leases", text), 1, 1};
    const WrittenReply whole = written_whole(text);
    ASSERT_EQ(whole.count, 3000u);
    for (const std::size_t limit : {whole.size, whole.size + 1, 2 * whole.size}) {
        SCOPED_TRACE(limit);
        const auto reply = read_dhcp_lease_reply(settings, limit, kAnyProgram);
        ASSERT_TRUE(reply);
        EXPECT_FALSE(reply->at_least);
        EXPECT_EQ(reply->size, whole.size);
        EXPECT_TRUE(reply->text == whole.text);
    }
    const auto refused = read_dhcp_lease_reply(settings, whole.size / 2, kAnyProgram);
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->at_least);
    EXPECT_GT(refused->size, whole.size / 2);
    EXPECT_LE(refused->size, whole.size) << "what it is at least, and no more";
    EXPECT_LT(refused->file_bytes, text.size() / 2);
}

// What a build holds grows with the addresses, not with the blocks: older blocks are let go, and
// the last one's object takes what it takes alone.
TEST(LeaseReply, HoldsOneObjectPerAddress) {
    LeaseReplyBuilder once(std::size_t{1} << 30);
    LeaseReplyBuilder many(std::size_t{1} << 30);
    for (int i = 0; i < 500; ++i) {
        const DhcpLease lease{fmt::format("10.0.{}.{}", i / 250, i % 250), "02:00:00:00:00:01", "2026-12-10 08:15:02",
                              "2026-12-10 20:15:02", "active"};
        once.add(lease);
        // Older blocks, shorter and longer than the last one.
        DhcpLease older = lease;
        older.state = "free";
        many.add(older);
        older.mac.reset();
        older.state = "expired-and-then-some";
        many.add(older);
        for (int round = 0; round < 3; ++round) many.add(lease);
    }
    EXPECT_EQ(many.size(), once.size());
    EXPECT_EQ(many.held_bytes(), once.held_bytes());
    EXPECT_LT(once.held_bytes(), once.size() * 3) << "about the reply's bytes, twice at most";
    EXPECT_GT(once.held_bytes(), once.size());
}

}  // namespace
}  // namespace zelkor::dhcp
