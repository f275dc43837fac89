// The lease-file reader: one lease per address (the last block wins whole), numeric order.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../support/temp_dir.hpp"

#include "dhcp/lease_file.hpp"
#include "dhcp/lease_reply.hpp"
#include "dhcp/leases.hpp"

namespace zelkor::dhcp {
namespace {

TEST(LeaseTime, Forms) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"4 2026/12/10 08:15:02;", "2026-12-10 08:15:02"},
        {"  4 2026/12/10 08:15:02 ;; ", "2026-12-10 08:15:02"},
        {"4 2026/12/10 08:15:02 UTC;", "2026-12-10 08:15:02"},
        {"never;", std::nullopt},
        {"4 2026/12/10;", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(format_lease_time(text), expected) << text;
}

TEST(LeaseFile, LastBlockPerAddressInNumericOrder) {
    const std::string text =
        "# The format of this file is documented in the dhcpd.leases(5) manual page.\n"
        "authoring-byte-order little-endian;\n"
        "lease 10.0.0.10 {\n"
        "  starts 1 2026/12/14 10:00:00;\n"
        "  ends 1 2026/12/14 22:00:00;\n"
        "  binding state active;\n"
        "  next binding state free;\n"
        "  rewind binding state free;\n"
        "  hardware ethernet 02:00:00:00:00:0a;\n"
        "  client-hostname \"pc\";\n"
        "}\n"
        "lease 10.0.0.9 {\r\n"
        "\tstarts 1 2026/12/14 09:00:00;\r\n"
        "\tends never;\r\n"
        "\tbinding state active;\r\n"
        "}\r\n"
        "lease fe80::1 {\n  binding state free;\n}\n"
        // Replaced whole by the next block for the same address: no mac survives.
        "lease 10.0.0.2 {\n  hardware ethernet 02:00:00:00:00:02;\n  binding state active;\n}\n"
        "lease 10.0.0.2 {\n  binding state free;\n}\n"
        // Never closed before the next lease: dropped. A "};" closes nothing.
        "lease 10.0.0.3 {\n  binding state active;\n};\n"
        "lease 10.0.0.4 {\n  binding state backup;\n}\n"
        // Cut off by the end of the file.
        "lease 10.0.0.5 {\n  binding state active;\n";
    const auto leases = parse_dhcp_leases(text);
    const std::vector<DhcpLease> expected{
        {"10.0.0.2", std::nullopt, std::nullopt, std::nullopt, "free"},
        {"10.0.0.4", std::nullopt, std::nullopt, std::nullopt, "backup"},
        {"10.0.0.9", std::nullopt, "2026-12-14 09:00:00", std::nullopt, "active"},
        {"10.0.0.10", "02:00:00:00:00:0a", "2026-12-14 10:00:00", "2026-12-14 22:00:00", "active"},
        {"fe80::1", std::nullopt, std::nullopt, std::nullopt, "free"},
    };
    ASSERT_EQ(leases.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(leases[i], expected[i]) << i;
    EXPECT_EQ(dhcp_lease_json(leases[2]).dump(),
              R"({"ends":null,"ip":"10.0.0.9","mac":null,"starts":"2026-12-14 09:00:00","state":"active"})");
}

TEST(LeaseFile, ReadErrors) {
    testing::TempDir dir;
    const std::string program = "/bin/sh";  // any executable stands for dhcpd here
    auto r = read_dhcp_leases(config::DhcpSettings{dir.file("missing.leases"), 1, 1}, program);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty());

    r = read_dhcp_leases(config::DhcpSettings{dir.path(), 1, 1}, program);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, DhcpError::Kind::LeaseFile);
    EXPECT_EQ(display_dhcp_error(r.error()),
              "Failed to read lease file " + dir.path() + ": Is a directory (os error 21)");

    dir.write("bad.leases", "lease 10.0.0.1 {\n  binding state \xff;\n}\n");
    r = read_dhcp_leases(config::DhcpSettings{dir.file("bad.leases"), 1, 1}, program);
    ASSERT_FALSE(r);
    EXPECT_TRUE(display_dhcp_error(r.error()).starts_with("Failed to read lease file "));

    r = read_dhcp_leases(config::DhcpSettings{dir.file("bad.leases"), 1, 1}, dir.file("no-dhcpd"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, DhcpError::Kind::DhcpdNotAvailable);
}

// The lease file is dhcpd's and its path the operator's: a link to dhcpd's file is read, but a fifo
// (which would hold the read until a writer came) or a device (/dev/zero never ends) is an error at
// once, a line longer than any dhcpd writes stops the read, and bytes appended after the open are
// left for the next query.
TEST(LeaseFile, OnlyARegularFileIsReadAndNeverWithoutEnd) {
    testing::TempDir dir;
    const std::string program = "/bin/sh";
    const std::string one_lease = "lease 10.0.0.1 {\n  binding state active;\n}\n";
    const std::string real = dir.write("real.leases", one_lease);
    std::filesystem::create_symlink(real, dir.file("link.leases"));
    ASSERT_EQ(::mkfifo(dir.file("fifo.leases").c_str(), 0600), 0);
    std::filesystem::create_symlink("/dev/zero", dir.file("zero.leases"));
    std::filesystem::create_symlink(dir.file("fifo.leases"), dir.file("link-to-fifo.leases"));
    const std::string long_line = dir.write("long.leases", one_lease + "# " + std::string(LeaseFile::kMaxLineBytes, 'x') + "\n");
    const std::string longest = dir.write("longest.leases", one_lease + std::string(LeaseFile::kMaxLineBytes, '#'));

    const auto read = [&](const std::string& path) { return read_dhcp_leases(config::DhcpSettings{path, 1, 1}, program); };
    const auto linked = read(dir.file("link.leases"));
    ASSERT_TRUE(linked) << display_dhcp_error(linked.error());
    ASSERT_EQ(linked->size(), 1u);
    EXPECT_EQ((*linked)[0].ip, "10.0.0.1");
    const auto at_bound = read(longest);
    ASSERT_TRUE(at_bound) << display_dhcp_error(at_bound.error());
    EXPECT_EQ(at_bound->size(), 1u);

    const std::pair<std::string, std::string> refused[] = {
        {dir.file("fifo.leases"), "found a fifo, not a regular file"},
        {dir.file("link-to-fifo.leases"), "found a fifo, not a regular file"},
        {dir.file("zero.leases"), "found a character device, not a regular file"},
        {long_line, "line 4 is longer than 65536 bytes"},
    };
    for (const auto& [path, why] : refused) {
        SCOPED_TRACE(path);
        for (const std::size_t chunk : {std::size_t{7}, LeaseFile::kChunkBytes, std::size_t{1} << 20}) {
            const auto reply = read_dhcp_lease_reply(config::DhcpSettings{path, 1, 1}, 1u << 20, program, chunk);
            ASSERT_FALSE(reply);
            EXPECT_EQ(reply.error().kind, DhcpError::Kind::LeaseFile);
            EXPECT_EQ(display_dhcp_error(reply.error()), "Failed to read lease file " + path + ": " + why);
        }
        const auto leases = read(path);
        ASSERT_FALSE(leases);
        EXPECT_EQ(display_dhcp_error(leases.error()), "Failed to read lease file " + path + ": " + why);
    }

    // dhcpd appends while the file is read: the walk ends at the size the file had when opened.
    auto file = LeaseFile::open(real);
    ASSERT_TRUE(file);
    std::ofstream(real, std::ios::app) << "lease 10.0.0.2 {\n  binding state active;\n}\n";
    std::vector<std::string> lines;
    const auto walked = file->for_each_line([&](std::string_view line) {
        lines.emplace_back(line);
        return true;
    });
    ASSERT_TRUE(walked);
    EXPECT_EQ(*walked, one_lease.size());
    EXPECT_EQ(lines, (std::vector<std::string>{"lease 10.0.0.1 {", "  binding state active;", "}"}));
}

}  // namespace
}  // namespace zelkor::dhcp
