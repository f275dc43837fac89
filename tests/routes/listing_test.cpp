// The routing table as the deploys and restores read it: as netstat prints it, of a full table only
// the networks they have to do with.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../support/streamed_runner.hpp"
#include "routes/ops.hpp"

namespace zelkor::routes {
namespace {

constexpr const char* kListingHead = "Routing tables\n\nInternet:\n"
                                     "Destination        Gateway            Flags   Nhop#    Mtu      Netif Expire\n";

// A table of `others` networks that no deploy names, with the routes of `routes` among them.
std::string full_listing(int others, const std::vector<StaticRoute>& routes) {
    std::string out = kListingHead;
    out += "default            10.0.0.254         UGS         3   1500     vtnet0\n";
    for (int i = 0; i < others; ++i) {
        out += fmt::format("{}.{}.{}.0/24       10.0.0.7           UG1        {}   1500     vtnet0\n", 100 + i / 65536,
                           (i / 256) % 256, i % 256, i);
        if (i == others / 2) {
            for (const auto& r : routes) {
                out += fmt::format("{:<18} {:<18} UGS        9   1500     vtnet0\n", r.network, r.gateway);
            }
        }
    }
    return out + "127.0.0.1          link#2             UH          2  16384        lo0\n";
}

// The listing is read as netstat prints it, in pieces cut anywhere, and never held whole; of it
// the routes of the networks asked for are kept, in listing order. Whatever is kept, a listing
// that does not read as the table is no table, and a netstat that fails after printing part of it
// gives its error.
TEST(RouteListing, KeepsTheNetworksAskedForAsNetstatPrintsThem) {
    const std::vector<StaticRoute> named = {{"10.20.0.0/16", "10.0.0.9"}, {"10.20.0.0/16", "10.0.0.8"}};
    const std::string listing = full_listing(2000, named);
    const auto whole = parse_route_table(listing);
    ASSERT_TRUE(whole) << whole.error();
    for (const std::size_t piece : {std::size_t{1}, std::size_t{13}, std::size_t{1} << 16}) {
        SCOPED_TRACE(piece);
        auto held_whole = std::make_shared<int>(0);
        RouteBinary ops(testing::streamed_runner(
            [&](const utils::CommandSpec&) -> tl::expected<std::string, utils::CommandError> { return listing; }, piece,
            held_whole));
        const auto all = ops.list_routes();
        ASSERT_TRUE(all) << display_route_error(all.error());
        EXPECT_EQ(*all, *whole);
        const auto some = ops.list_routes_of({"10.20.0.0/16", "0.0.0.0/0", "10.99.0.0/16", "127.0.0.1/32"});
        ASSERT_TRUE(some) << display_route_error(some.error());
        EXPECT_EQ(*some, (RouteTable{{"0.0.0.0/0", "10.0.0.254"}, named[0], named[1], {"127.0.0.1/32", ""}}));
        const auto none = ops.list_routes_of({"10.99.0.0/16"});
        ASSERT_TRUE(none) << display_route_error(none.error());
        EXPECT_TRUE(none->empty());
        EXPECT_EQ(*held_whole, 0) << "the routing table was held whole";
    }

    struct Case {
        const char* name;
        std::string listing;
        std::string error;
    };
    const Case cases[] = {
        {"no header", "Routing tables\n\nInternet:\n10.20.0.0/16 10.0.0.9 UGS vtnet0\n",
         "Failed to list the routing table: no routing table in the listing"},
        {"nothing", "", "Failed to list the routing table: no routing table in the listing"},
        {"a line of another network cut short", std::string(kListingHead) + "10.20.0.0/16 10.0.0.9 UGS vtnet0\n10.30.0.0/24 10.0.0.2\n",
         "Failed to list the routing table: a line of the routing table that does not parse: 10.30.0.0/24 10.0.0.2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RouteBinary ops(testing::streamed_runner(
            [&](const utils::CommandSpec&) -> tl::expected<std::string, utils::CommandError> { return c.listing; }, 5));
        const auto table = ops.list_routes_of({"10.20.0.0/16"});
        ASSERT_FALSE(table);
        EXPECT_EQ(display_route_error(table.error()), c.error);
    }
    utils::CommandError killed{utils::CommandError::Kind::Timeout, "/usr/bin/netstat", "-rnW -f inet", 0, 30, 0, ""};
    RouteBinary failing(testing::streamed_runner(
        [&](const utils::CommandSpec&) -> tl::expected<std::string, utils::CommandError> { return tl::unexpected(killed); },
        7, std::make_shared<int>(0), listing));
    const auto failed = failing.list_routes_of({"10.20.0.0/16"});
    ASSERT_FALSE(failed);
    EXPECT_EQ(display_route_error(failed.error()),
              "Failed to list the routing table: " + utils::display_command_error(killed));
}

}  // namespace
}  // namespace zelkor::routes
