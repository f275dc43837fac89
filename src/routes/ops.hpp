#pragma once
// The route commands: /sbin/route add, delete and change of one IPv4 network route, and the
// listing of the routing table (netstat).

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <tl/expected.hpp>

#include "routes/error.hpp"
#include "routes/records.hpp"
#include "utils/command_runner.hpp"

namespace zelkor::routes {

inline constexpr const char* kRoutePath = "/sbin/route";

using RouteStatus = tl::expected<void, RouteError>;

// The IPv4 routing table, one entry for each path: a network routed through two gateways (a
// multipath kernel) is there twice. The gateway is empty for a route without one (through an
// interface); the network is in CIDR form ("0.0.0.0/0" for the default route, "/32" for a host).
using RouteTable = std::vector<StaticRoute>;
using TableListing = tl::expected<RouteTable, RouteError>;
// Networks in CIDR form, as StaticRoute::network: those a listing is read for.
using RouteNetworks = std::unordered_set<std::string>;

// `limit`: how long the command may run (less than its own time-out when the work it is part of
// has less time left).
class RouteOps {
public:
    virtual ~RouteOps() = default;
    virtual RouteStatus add_route(const StaticRoute& route, std::chrono::nanoseconds limit = utils::kCommandTimeout) = 0;
    virtual RouteStatus delete_route(const StaticRoute& route,
                                     std::chrono::nanoseconds limit = utils::kCommandTimeout) = 0;
    // The whole table (netstat -rnW -f inet), read once before a deploy or a restore changes it.
    virtual TableListing list_routes(std::chrono::nanoseconds limit = utils::kCommandTimeout) = 0;
    // The same listing, of which only the routes of `networks` are kept, in listing order: what a
    // deploy or a restore reads of a full table. Here: list_routes, less the other networks.
    virtual TableListing list_routes_of(const RouteNetworks& networks,
                                        std::chrono::nanoseconds limit = utils::kCommandTimeout);
    // Points the route held for the route's network at the route's gateway (route change -net),
    // in one step: the network is never without a route meanwhile.
    virtual RouteStatus change_route(const StaticRoute& route,
                                     std::chrono::nanoseconds limit = utils::kCommandTimeout) = 0;
};

// The one implementation; stateless apart from the runner it was given.
class RouteBinary final : public RouteOps {
public:
    RouteBinary();
    explicit RouteBinary(utils::CommandRunner runner);

    RouteStatus add_route(const StaticRoute& route, std::chrono::nanoseconds limit = utils::kCommandTimeout) override;
    RouteStatus delete_route(const StaticRoute& route, std::chrono::nanoseconds limit = utils::kCommandTimeout) override;
    TableListing list_routes(std::chrono::nanoseconds limit = utils::kCommandTimeout) override;
    // Read as netstat prints it: neither the listing nor the other networks' routes are held.
    TableListing list_routes_of(const RouteNetworks& networks,
                                std::chrono::nanoseconds limit = utils::kCommandTimeout) override;
    RouteStatus change_route(const StaticRoute& route, std::chrono::nanoseconds limit = utils::kCommandTimeout) override;

private:
    // The listing read as it comes, the routes `keep` keeps (all of them without one).
    TableListing list(const RouteNetworks* keep, std::chrono::nanoseconds limit);
    // The standard output, or to `sink` as it is read when one is given (the answer "" then).
    tl::expected<std::string, utils::CommandError> run(const char* program, std::vector<std::string> args,
                                                       std::chrono::nanoseconds limit,
                                                       std::size_t output_max = utils::kCommandOutputMax,
                                                       const utils::OutputSink& sink = nullptr);

    utils::CommandRunner runner_;
};

// "add"|"delete"|"change", "-net", network, gateway.
std::vector<std::string> route_args(const char* verb, const StaticRoute& route);

// route refused a command because the table has no route for the network ("No such process",
// "not in table", "route has not been found", as FreeBSD's route words it by version).
bool route_says_absent(const utils::CommandError& err);
// route refused an add because the table holds a route for the network already ("File exists",
// "route already in table").
bool route_says_present(const utils::CommandError& err);

// The routes of FreeBSD's `netstat -rn -f inet` output (with or without -W): the lines under the
// "Destination Gateway Flags ..." header up to the first empty line, the gateway taken only from
// a line whose flags hold G. An output without that header, or a line of it with fewer than three
// columns, is an error: a table read in part is not the table.
tl::expected<RouteTable, std::string> parse_route_table(std::string_view output);

}  // namespace zelkor::routes
