#pragma once
// The route commands: /sbin/route add, delete and change of one IPv4 network route, and the
// listing of the routing table (netstat).

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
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
    RouteStatus change_route(const StaticRoute& route, std::chrono::nanoseconds limit = utils::kCommandTimeout) override;

private:
    tl::expected<std::string, utils::CommandError> run(const char* program, std::vector<std::string> args,
                                                       std::chrono::nanoseconds limit,
                                                       std::size_t output_max = utils::kCommandOutputMax);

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
