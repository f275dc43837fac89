// The lease-file reader: one lease per address (the last block wins whole), numeric order.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "../support/temp_dir.hpp"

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

}  // namespace
}  // namespace zelkor::dhcp
