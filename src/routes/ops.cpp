/*
 * Drives the system's route and netstat programs for the route operations. Every call goes through
 * run, which starts the command with a time limit and an output cap and turns a non-zero exit into
 * a CommandError, whose text route_says_absent and route_says_present then search. A listing
 * streams line by line into RouteLines, which finds the header, reads IPv4 rows up to the first
 * blank line and builds a RouteTable, keeping only the given networks when asked.
 * parse_route_table reads a whole listing text the same way.
 */
#include "routes/ops.hpp"

#include <optional>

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

// Only a command that ran and exited non-zero can match, so a timeout or a failure to start never
// reads as absent or present; the match is a plain substring of the text run stored, which is
// standard output when standard error was blank.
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

namespace {

// The lines of a listing as they come: the lines under the header up to the first empty one, the
// routes of `keep` among them kept (all of them without one). The first line that does not parse
// is the listing's error; nothing after it, or after the end of the table, is read.
class RouteLines {
public:
    explicit RouteLines(const RouteNetworks* keep)
        : keep_(keep), lines_("\n", [this](std::string_view line) { read(line); }) {}

    utils::OutputSink sink() { return lines_.sink(); }
    void feed(std::string_view piece) { lines_.feed(piece); }
    // Finishing flushes a last line that has no newline; a parse error wins over a missing header,
    // and output with no header line at all is an error, never an empty table.
    tl::expected<RouteTable, std::string> finish() {
        lines_.finish();
        if (error_) return tl::unexpected(std::move(*error_));
        if (!header_) return tl::unexpected(std::string("no routing table in the listing"));
        return std::move(table_);
    }

private:
    void read(std::string_view line) {
        // Once the table has ended or a line has failed, every further line is ignored, so the
        // error stays the first one.
        if (ended_ || error_) return;
        std::string_view rest = line;
        const std::string_view destination = utils::take_word(rest);
        const std::string_view gateway = utils::take_word(rest);
        const std::string_view flags = utils::take_word(rest);
        // Every line before the header is skipped; the header is the first line whose first three
        // words are Destination, Gateway and Flags.
        if (!header_) {
            header_ = destination == "Destination" && gateway == "Gateway" && flags == "Flags";
            return;
        }
        if (destination.empty()) {  // the end of the IPv4 table
            ended_ = true;
            return;
        }
        // A row with fewer than three words cannot be a route.
        if (flags.empty()) {
            error_ = fmt::format("a line of the routing table that does not parse: {}",
                                 utils::shown_value(utils::trim(line)));
            return;
        }
        std::string network = network_of_destination(destination);
        // The filter compares the normalized network, so a kept host route must be named with its
        // /32.
        if (keep_ != nullptr && keep_->count(network) == 0) return;
        // A row without the G flag names no gateway, so its gateway is left empty whatever the
        // second column shows.
        const bool has_gateway = flags.find('G') != std::string_view::npos;
        table_.push_back({std::move(network), has_gateway ? std::string(gateway) : std::string()});
    }

    const RouteNetworks* keep_;
    utils::OutputItems lines_;
    bool header_ = false;
    bool ended_ = false;
    std::optional<std::string> error_;
    RouteTable table_;
};

}  // namespace

tl::expected<RouteTable, std::string> parse_route_table(std::string_view output) {
    RouteLines lines(nullptr);
    lines.feed(output);
    return lines.finish();
}

// Lists everything and filters afterwards; RouteBinary instead filters while the lines stream in.
TableListing RouteOps::list_routes_of(const RouteNetworks& networks, std::chrono::nanoseconds limit) {
    auto table = list_routes(limit);
    if (!table) return table;
    std::erase_if(*table, [&](const StaticRoute& r) { return networks.count(r.network) == 0; });
    return table;
}

// A refusal is told by standard error, or by standard output where route writes nothing else
// (FreeBSD 13 and later say "route already in table" there alone).
tl::expected<std::string, utils::CommandError> RouteBinary::run(const char* program, std::vector<std::string> args,
                                                                std::chrono::nanoseconds limit,
                                                                std::size_t output_max,
                                                                const utils::OutputSink& sink) {
    const utils::CommandSpec spec{
        .program = program, .args = std::move(args), .timeout = limit, .output_max = output_max};
    auto out = sink ? utils::run_output_streamed(runner_, spec, sink) : runner_.run_output(spec);
    if (!out) return tl::unexpected(std::move(out.error()));
    if (out->code == 0) return std::move(out->stdout_text);
    utils::CommandError e;
    e.kind = utils::CommandError::Kind::NonZero;
    e.program = spec.program;
    // The arguments are joined with spaces for the error's text.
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

TableListing RouteBinary::list_routes(std::chrono::nanoseconds limit) { return list(nullptr, limit); }

TableListing RouteBinary::list_routes_of(const RouteNetworks& networks, std::chrono::nanoseconds limit) {
    return list(&networks, limit);
}

// A command that fails and a listing that does not parse both come back as a list error.
TableListing RouteBinary::list(const RouteNetworks* keep, std::chrono::nanoseconds limit) {
    RouteLines lines(keep);
    // -W: addresses are never cut to the column's width.
    auto out = run(pf::kNetstatPath, {"-rnW", "-f", "inet"}, limit, kRouteListingMax, lines.sink());
    if (!out) return tl::unexpected(RouteError::list(utils::display_command_error(out.error())));
    auto table = lines.finish();
    if (!table) return tl::unexpected(RouteError::list(std::move(table.error())));
    return std::move(*table);
}

RouteStatus RouteBinary::change_route(const StaticRoute& route, std::chrono::nanoseconds limit) {
    auto out = run(kRoutePath, route_args("change", route), limit);
    if (!out) return tl::unexpected(RouteError::change(route.network, route.gateway, std::move(out.error())));
    return {};
}

}  // namespace zelkor::routes
