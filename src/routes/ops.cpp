#include "routes/ops.hpp"

#include <fmt/format.h>

#include "pf/stats_source.hpp"
#include "utils/secret_text.hpp"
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

namespace {

// What the routing table listing may hold (utils/command_bounds.hpp).
using utils::kRouteListingMax;

// netstat prints the default route as "default" and a host route without its prefix length.
std::string network_of_destination(std::string_view destination) {
    if (destination == "default") return "0.0.0.0/0";
    if (destination.find('/') == std::string_view::npos) return std::string(destination) + "/32";
    return std::string(destination);
}

}  // namespace

tl::expected<RouteTable, std::string> parse_route_table(std::string_view output) {
    RouteTable table;
    bool header = false;
    while (!output.empty()) {
        const auto end = output.find('\n');
        const std::string_view line = output.substr(0, end);
        output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
        std::string_view rest = line;
        const std::string_view destination = utils::take_word(rest);
        const std::string_view gateway = utils::take_word(rest);
        const std::string_view flags = utils::take_word(rest);
        if (!header) {
            header = destination == "Destination" && gateway == "Gateway" && flags == "Flags";
            continue;
        }
        if (destination.empty()) break;  // the end of the IPv4 table
        if (flags.empty()) {
            return tl::unexpected(fmt::format("a line of the routing table that does not parse: {}",
                                              utils::shown_value(utils::trim(line))));
        }
        const bool has_gateway = flags.find('G') != std::string_view::npos;
        table.push_back({network_of_destination(destination), has_gateway ? std::string(gateway) : std::string()});
    }
    if (!header) return tl::unexpected(std::string("no routing table in the listing"));
    return table;
}

// A refusal is told by standard error, or by standard output where route writes nothing else
// (FreeBSD 13 and later say "route already in table" there alone).
tl::expected<std::string, utils::CommandError> RouteBinary::run(const char* program, std::vector<std::string> args,
                                                                std::chrono::nanoseconds limit,
                                                                std::size_t output_max) {
    const utils::CommandSpec spec{
        .program = program, .args = std::move(args), .timeout = limit, .output_max = output_max};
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
    auto out = run(kRoutePath, route_args("add", route), limit);
    if (!out) return tl::unexpected(RouteError::add(route.network, route.gateway, std::move(out.error())));
    return {};
}

RouteStatus RouteBinary::delete_route(const StaticRoute& route, std::chrono::nanoseconds limit) {
    auto out = run(kRoutePath, route_args("delete", route), limit);
    if (!out) return tl::unexpected(RouteError::remove(route.network, route.gateway, std::move(out.error())));
    return {};
}

TableListing RouteBinary::list_routes(std::chrono::nanoseconds limit) {
    // -W: addresses are never cut to the column's width.
    auto out = run(pf::kNetstatPath, {"-rnW", "-f", "inet"}, limit, kRouteListingMax);
    if (!out) return tl::unexpected(RouteError::list(utils::display_command_error(out.error())));
    auto table = parse_route_table(*out);
    if (!table) return tl::unexpected(RouteError::list(std::move(table.error())));
    return std::move(*table);
}

RouteStatus RouteBinary::change_route(const StaticRoute& route, std::chrono::nanoseconds limit) {
    auto out = run(kRoutePath, route_args("change", route), limit);
    if (!out) return tl::unexpected(RouteError::change(route.network, route.gateway, std::move(out.error())));
    return {};
}

}  // namespace zelkor::routes
