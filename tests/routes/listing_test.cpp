// The routing table as the deploys and restores read it: as netstat prints it, of a full table only
// the networks they have to do with.

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../support/streamed_runner.hpp"
#include "../support/temp_dir.hpp"
#include "routes/deploy.hpp"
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

// A kernel of one route per network whose table is read only by the networks asked for: the
// whole of it is never listed.
class NetworksOnlyOps final : public RouteOps {
public:
    RouteTable table;
    std::vector<RouteNetworks> asked;

    RouteStatus add_route(const StaticRoute& r, std::chrono::nanoseconds) override {
        if (held(r.network) != table.end()) return tl::unexpected(RouteError::add(r.network, r.gateway, refusal("File exists")));
        table.push_back(r);
        return {};
    }
    RouteStatus delete_route(const StaticRoute& r, std::chrono::nanoseconds) override {
        const auto it = std::find(table.begin(), table.end(), r);
        if (it == table.end()) return tl::unexpected(RouteError::remove(r.network, r.gateway, refusal("No such process")));
        table.erase(it);
        return {};
    }
    RouteStatus change_route(const StaticRoute& r, std::chrono::nanoseconds) override {
        const auto it = held(r.network);
        if (it == table.end()) return tl::unexpected(RouteError::change(r.network, r.gateway, refusal("No such process")));
        it->gateway = r.gateway;
        return {};
    }
    TableListing list_routes(std::chrono::nanoseconds) override {
        return tl::unexpected(RouteError::list("the whole table was listed"));
    }
    TableListing list_routes_of(const RouteNetworks& networks, std::chrono::nanoseconds) override {
        asked.push_back(networks);
        RouteTable kept;
        for (const auto& r : table) {
            if (networks.count(r.network) != 0) kept.push_back(r);
        }
        return kept;
    }
    // Every network a listing asked for.
    std::set<std::string> asked_networks() const {
        std::set<std::string> all;
        for (const auto& n : asked) all.insert(n.begin(), n.end());
        return all;
    }

private:
    RouteTable::iterator held(const std::string& network) {
        return std::find_if(table.begin(), table.end(), [&](const StaticRoute& t) { return t.network == network; });
    }
    static utils::CommandError refusal(const std::string& text) {
        return utils::CommandError{utils::CommandError::Kind::NonZero, kRoutePath, "", 0, 0, 1,
                                   "route: writing to routing socket: " + text};
    }
};

// A deploy on a full table reads of it the networks it has to do with (the request's, the previous
// list's, the found record's), and so does a restore (the LKG's): a hand route is still found and
// replaced, handed back when a later deploy drops its network, and the restore puts the list back.
TEST(RoutesDeployOfAFullTable, ReadsOnlyTheNetworksItHasToDoWith) {
    testing::TempDir dir;
    const std::string lkg = dir.file("last-known-good-routes.json");
    NetworksOnlyOps ops;
    for (int i = 0; i < 1000; ++i) ops.table.push_back({fmt::format("172.{}.{}.0/24", 16 + i / 256, i % 256), "10.0.0.7"});
    ops.table.push_back({"10.20.0.0/16", "10.0.0.1"});  // a route added by hand
    const StaticRoute replaced{"10.20.0.0/16", "10.0.0.2"};
    const StaticRoute added{"10.30.0.0/16", "10.0.0.3"};

    const auto first = deploy_routes(ops, lkg, {replaced, added});
    ASSERT_TRUE(first) << display_route_error(first.error());
    EXPECT_EQ(ops.asked_networks(), (std::set<std::string>{"10.20.0.0/16", "10.30.0.0/16"}));
    EXPECT_NE(std::find(ops.table.begin(), ops.table.end(), replaced), ops.table.end());
    EXPECT_NE(std::find(ops.table.begin(), ops.table.end(), added), ops.table.end());

    ops.asked.clear();
    const auto second = deploy_routes(ops, lkg, {added});
    ASSERT_TRUE(second) << display_route_error(second.error());
    EXPECT_EQ(ops.asked_networks(), (std::set<std::string>{"10.20.0.0/16", "10.30.0.0/16"}));
    EXPECT_NE(std::find(ops.table.begin(), ops.table.end(), StaticRoute{"10.20.0.0/16", "10.0.0.1"}), ops.table.end())
        << "the hand route was not handed back";

    ops.asked.clear();
    ops.table.erase(std::find(ops.table.begin(), ops.table.end(), added));
    const auto restored = restore_routes(ops, lkg);
    ASSERT_TRUE(restored) << restored.error().text;
    EXPECT_EQ(ops.asked_networks(), (std::set<std::string>{"10.30.0.0/16"}));
    EXPECT_NE(std::find(ops.table.begin(), ops.table.end(), added), ops.table.end());
    EXPECT_EQ(ops.table.size(), 1002u);
}

}  // namespace
}  // namespace zelkor::routes
