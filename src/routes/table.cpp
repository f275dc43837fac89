/*
 * Implements the per-network steps of a deploy or restore over RouteOps. route_through tries an
 * add first, and lists and changes only when route reports the network present. leave_paths runs
 * route_through for each wanted gateway, then deletes the unwanted paths, checking the deadline
 * before every command.
 */
#include "routes/table.hpp"

#include <fmt/format.h>

namespace zelkor::routes {

// An add's error never counts as absent, whatever route printed.
bool route_was_absent(const RouteError& e) {
    return (e.kind == RouteError::Kind::Delete || e.kind == RouteError::Kind::Change) && route_says_absent(e.source);
}

std::string out_of_time_text(const utils::Deadline& deadline) {
    return fmt::format("Static routes deploy did not end within {}s", deadline.had_seconds());
}

std::string restore_out_of_time_text(const utils::Deadline& deadline) {
    return fmt::format("Static routes restore did not end within {}s", deadline.had_seconds());
}

tl::expected<Routed, RouteError> route_through(RouteOps& ops, const StaticRoute& route, std::chrono::nanoseconds limit,
                                               const TablePaths* listed) {
    auto added = ops.add_route(route, limit);
    if (added) return Routed::Added;
    if (!route_says_present(added.error().source)) return tl::unexpected(std::move(added.error()));
    // With no earlier listing, or one that held this path, the table is listed now; a path the
    // earlier listing lacked goes straight to the change, since the refused add then shows a
    // kernel with one route per network.
    if (listed == nullptr || listed->holds(route)) {
        auto table = ops.list_routes_of({route.network}, limit);
        if (!table) return tl::unexpected(std::move(table.error()));
        if (std::find(table->begin(), table->end(), route) != table->end()) return Routed::There;
    }
    if (auto changed = ops.change_route(route, limit); !changed) return tl::unexpected(std::move(changed.error()));
    return Routed::Changed;
}

tl::expected<void, RouteError> leave_paths(RouteOps& ops, const std::string& network,
                                           const std::vector<std::string>& through,
                                           const std::vector<std::string>& others, const utils::Deadline& deadline,
                                           OutOfTimeText out_of_time, std::vector<std::string>* added,
                                           const TablePaths* listed) {
    for (const auto& gateway : through) {
        if (deadline.passed()) return tl::unexpected(RouteError::out_of_time(out_of_time(deadline)));
        auto routed = route_through(ops, {network, gateway}, deadline.command_limit(), listed);
        if (!routed) return tl::unexpected(std::move(routed.error()));
        // Only adds are reported; a path found There or Changed was not created by this call.
        if (*routed == Routed::Added && added != nullptr) added->push_back(gateway);
    }
    for (const auto& gateway : others) {
        if (deadline.passed()) return tl::unexpected(RouteError::out_of_time(out_of_time(deadline)));
        auto deleted = ops.delete_route({network, gateway}, deadline.command_limit());
        if (!deleted && !route_was_absent(deleted.error())) return tl::unexpected(std::move(deleted.error()));
    }
    return {};
}

}  // namespace zelkor::routes
