#include "routes/ops.hpp"

#include "utils/text.hpp"

namespace zelkor::routes {

RouteBinary::RouteBinary() : runner_(utils::system_command_runner()) {}
RouteBinary::RouteBinary(utils::CommandRunner runner) : runner_(std::move(runner)) {}

std::vector<std::string> route_args(const char* verb, const StaticRoute& route) {
    return {verb, "-net", route.network, route.gateway};
}

namespace {

bool says_any(const utils::CommandError& err, std::initializer_list<const char*> texts) {
    if (err.kind != utils::CommandError::Kind::NonZero) return false;
    for (const char* text : texts) {
        if (err.stderr_text.find(text) != std::string::npos) return true;
    }
    return false;
}

}  // namespace

bool route_says_absent(const utils::CommandError& err) {
    return says_any(err, {"No such process", "not in table", "has not been found"});
}

bool route_says_present(const utils::CommandError& err) { return says_any(err, {"File exists", "already in table"}); }

std::string gateway_of_route_get(std::string_view output) {
    while (!output.empty()) {
        const auto end = output.find('\n');
        std::string_view line = utils::trim(output.substr(0, end));
        output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
        constexpr std::string_view kKey = "gateway:";
        if (line.starts_with(kKey)) return std::string(utils::trim(line.substr(kKey.size())));
    }
    return {};
}

// A refusal is told by standard error, or by standard output where route writes nothing else
// (FreeBSD 13 and later say "route already in table" there alone).
tl::expected<std::string, utils::CommandError> RouteBinary::run(std::vector<std::string> args,
                                                                std::chrono::nanoseconds limit) {
    const utils::CommandSpec spec{kRoutePath, std::move(args), limit};
    auto out = runner_.run_output(spec);
    if (!out) return tl::unexpected(std::move(out.error()));
    if (out->code == 0) return std::move(out->stdout_text);
    utils::CommandError e;
    e.kind = utils::CommandError::Kind::NonZero;
    e.program = spec.program;
    for (const auto& a : spec.args) e.args += (e.args.empty() ? "" : " ") + a;
    e.code = out->code;
    e.stderr_text = utils::trim(out->stderr_text).empty() ? std::move(out->stdout_text) : std::move(out->stderr_text);
    return tl::unexpected(std::move(e));
}

RouteStatus RouteBinary::add_route(const StaticRoute& route, std::chrono::nanoseconds limit) {
    auto out = run(route_args("add", route), limit);
    if (!out) return tl::unexpected(RouteError::add(route.network, route.gateway, std::move(out.error())));
    return {};
}

RouteStatus RouteBinary::delete_route(const StaticRoute& route, std::chrono::nanoseconds limit) {
    auto out = run(route_args("delete", route), limit);
    if (!out) return tl::unexpected(RouteError::remove(route.network, route.gateway, std::move(out.error())));
    return {};
}

TableRoute RouteBinary::find_route(const std::string& network, std::chrono::nanoseconds limit) {
    // With its prefix length the network is looked up exactly, not the route a packet would take.
    auto out = run({"-n", "get", "-net", network}, limit);
    if (!out) {
        if (route_says_absent(out.error())) return std::nullopt;
        return tl::unexpected(RouteError::find(network, std::move(out.error())));
    }
    return gateway_of_route_get(*out);
}

RouteStatus RouteBinary::change_route(const StaticRoute& route, std::chrono::nanoseconds limit) {
    auto out = run(route_args("change", route), limit);
    if (!out) return tl::unexpected(RouteError::change(route.network, route.gateway, std::move(out.error())));
    return {};
}

}  // namespace zelkor::routes
