#pragma once
// The route commands: /sbin/route add and delete of one IPv4 network route.

#include <chrono>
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

// The route the table holds for exactly a network: its gateway as route prints it, empty for a
// route without one (through an interface); none when the table has no route for the network.
using TableRoute = tl::expected<std::optional<std::string>, RouteError>;

// `limit`: how long the command may run (less than its own time-out when the work it is part of
// has less time left).
class RouteOps {
public:
    virtual ~RouteOps() = default;
    virtual RouteStatus add_route(const StaticRoute& route, std::chrono::nanoseconds limit = utils::kCommandTimeout) = 0;
    virtual RouteStatus delete_route(const StaticRoute& route,
                                     std::chrono::nanoseconds limit = utils::kCommandTimeout) = 0;
    // The route held for `network` (route -n get -net): looked up when an add finds one there.
    virtual TableRoute find_route(const std::string& network,
                                  std::chrono::nanoseconds limit = utils::kCommandTimeout) = 0;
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
    TableRoute find_route(const std::string& network, std::chrono::nanoseconds limit = utils::kCommandTimeout) override;
    RouteStatus change_route(const StaticRoute& route, std::chrono::nanoseconds limit = utils::kCommandTimeout) override;

private:
    tl::expected<std::string, utils::CommandError> run(std::vector<std::string> args, std::chrono::nanoseconds limit);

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

// The gateway of `route -n get` output: the value of its "gateway:" line, empty without one.
std::string gateway_of_route_get(std::string_view output);

}  // namespace zelkor::routes
