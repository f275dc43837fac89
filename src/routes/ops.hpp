#pragma once
// The route commands: /sbin/route add and delete of one IPv4 network route.

#include <chrono>
#include <string>

#include <tl/expected.hpp>

#include "routes/error.hpp"
#include "routes/records.hpp"
#include "utils/command_runner.hpp"

namespace zelkor::routes {

inline constexpr const char* kRoutePath = "/sbin/route";

using RouteStatus = tl::expected<void, RouteError>;

// `limit`: how long the command may run (less than its own time-out when the work it is part of
// has less time left).
class RouteOps {
public:
    virtual ~RouteOps() = default;
    virtual RouteStatus add_route(const StaticRoute& route, std::chrono::nanoseconds limit = utils::kCommandTimeout) = 0;
    virtual RouteStatus delete_route(const StaticRoute& route,
                                     std::chrono::nanoseconds limit = utils::kCommandTimeout) = 0;
};

// The one implementation; stateless apart from the runner it was given.
class RouteBinary final : public RouteOps {
public:
    RouteBinary();
    explicit RouteBinary(utils::CommandRunner runner);

    RouteStatus add_route(const StaticRoute& route, std::chrono::nanoseconds limit = utils::kCommandTimeout) override;
    RouteStatus delete_route(const StaticRoute& route, std::chrono::nanoseconds limit = utils::kCommandTimeout) override;

private:
    utils::CommandRunner runner_;
};

// "add"|"delete", "-net", network, gateway.
std::vector<std::string> route_args(const char* verb, const StaticRoute& route);

}  // namespace zelkor::routes
