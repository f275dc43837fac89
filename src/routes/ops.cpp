#include "routes/ops.hpp"

namespace zelkor::routes {

RouteBinary::RouteBinary() : runner_(utils::system_command_runner()) {}
RouteBinary::RouteBinary(utils::CommandRunner runner) : runner_(std::move(runner)) {}

std::vector<std::string> route_args(const char* verb, const StaticRoute& route) {
    return {verb, "-net", route.network, route.gateway};
}

RouteStatus RouteBinary::add_route(const StaticRoute& route, std::chrono::nanoseconds limit) {
    auto out = runner_.run(utils::CommandSpec{kRoutePath, route_args("add", route), limit});
    if (!out) return tl::unexpected(RouteError::add(route.network, route.gateway, std::move(out.error())));
    return {};
}

RouteStatus RouteBinary::delete_route(const StaticRoute& route, std::chrono::nanoseconds limit) {
    auto out = runner_.run(utils::CommandSpec{kRoutePath, route_args("delete", route), limit});
    if (!out) return tl::unexpected(RouteError::remove(route.network, route.gateway, std::move(out.error())));
    return {};
}

}  // namespace zelkor::routes
