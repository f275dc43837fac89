/*
 * Keeps routes-found.json, the record of routes that were in the table before the daemon routed
 * their networks, and undoes table changes after a failed or interrupted deploy. Reading treats a
 * missing record as empty and moves an unusable one aside. Settling narrows the record to the
 * LKG's networks and adds what an interrupted deploy's intent found. A put-back runs its undo
 * steps in a fixed order under one deadline, then restores the saved record. Restore planning and
 * hand-backs decide which table paths are deleted, re-added or kept as found. The record's text
 * has the same JSON form as the LKG.
 */
#include "routes/found.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "json/ipv4.hpp"
#include "json/pull.hpp"
#include "routes/deploy.hpp"
#include "utils/log.hpp"
#include "routes/records_json.hpp"
#include "routes/validate.hpp"
#include "service/intent.hpp"
#include "utils/fs.hpp"
#include "utils/text.hpp"

namespace zelkor::routes {

std::string routes_found_path(const std::string& lkg_path) {
    return service::path_beside(lkg_path, "routes-found.json");
}

// Yields an empty list for a missing file or an unusable one that was moved aside. It yields an
// error only when the read fails or the move aside fails.
tl::expected<std::vector<StaticRoute>, std::string> read_found_routes(const std::string& path) {
    auto text = utils::read_text_file_if_present(path);
    if (!text) return tl::unexpected(fmt::format("Failed to read {}: {}", path, text.error().message));
    if (!*text) return std::vector<StaticRoute>{};
    auto routes = json::read_text<std::vector<StaticRoute>>(**text);
    std::optional<std::string> unusable;
    if (!routes) {
        unusable = std::move(routes.error());
    } else {
        unusable = validate_routes(*routes);
    }
    if (!unusable) return std::move(*routes);
    // Text that does not parse or fails validate_routes is moved aside with that reason and read
    // as empty. settle_found_routes tells this apart from an empty record by its AsideWatch.
    if (utils::move_aside(path, *unusable)) return std::vector<StaticRoute>{};
    return tl::unexpected(fmt::format("Failed to read {}: {}", path, *unusable));
}

namespace {

// What a record's entries say was in the table before their deploy: the routes it found in place
// and the paths it replaced.
std::vector<StaticRoute> found_in(const std::vector<IntentRoute>& entries) {
    // An entry that was both found and replacing gives two routes. For example, {N via A, found,
    // replaced B} gives N via A and N via B.
    std::vector<StaticRoute> out;
    for (const auto& e : entries) {
        if (e.found) out.push_back(e.route());
        if (e.replaced_gateway) out.push_back({e.network, *e.replaced_gateway});
    }
    return out;
}

}  // namespace

// Strips the "write", "create" or "rename" prefix that names the temporary path, leaving the
// system's text. For path f.json, "create f.json.tmp: No space left on device" becomes "No space
// left on device". Any other message comes back whole.
std::string system_text_of_write_error(const std::string& message, const std::string& path) {
    const std::string tmp = fmt::format("{}.tmp", path);
    for (const auto& prefix : {fmt::format("write {}: ", tmp), fmt::format("create {}: ", tmp),
                               fmt::format("rename {} -> {}: ", tmp, path)}) {
        // rfind from position 0 matches only at the start, so this is a prefix test.
        if (message.rfind(prefix, 0) == 0) return message.substr(prefix.size());
    }
    return message;
}

std::string found_not_recorded_text(const Error& error, const std::string& path) {
    return fmt::format("Failed to record the routes found in the table in {}: {}", path,
                       system_text_of_write_error(error.message, path));
}

std::string found_moved_aside_text(const utils::MovedAside& moved) {
    return fmt::format("Record of the routes found in the table {} is unusable ({}) and was moved aside as {}: the "
                       "routes of the LKG's networks are left as they are and kept as found",
                       moved.path, moved.why, moved.aside);
}

std::vector<StaticRoute> table_routes_of(const RouteTable& table, const std::unordered_set<std::string>& networks) {
    std::vector<StaticRoute> out;
    RouteKeys seen;
    for (const auto& r : table) {
        // Routes whose gateway does not parse as IPv4 are never taken. seen.insert runs last, so
        // only routes that pass both checks are remembered, and duplicates are dropped.
        if (networks.count(r.network) != 0 && json::Ipv4Address::parse(r.gateway) && seen.insert(r)) out.push_back(r);
    }
    return out;
}

tl::expected<FoundRecord, std::string> settle_found_routes(const std::string& lkg_path,
                                                           const std::vector<StaticRoute>* lkg,
                                                           const std::vector<IntentRoute>& held) {
    const std::string path = routes_found_path(lkg_path);
    // The watch is made before the read, so a move aside done by read_found_routes is seen right
    // after.
    const utils::AsideWatch watch;
    auto recorded = read_found_routes(path);
    if (!recorded) return tl::unexpected(std::move(recorded.error()));
    // The record just became unknown: no routes are settled, and the move is reported instead.
    if (auto moved = watch.at(path)) return FoundRecord{{}, std::move(moved)};
    std::unordered_set<std::string> routed;
    if (lkg != nullptr) {
        for (const auto& r : *lkg) routed.insert(r.network);
    }
    std::vector<StaticRoute> settled;
    RouteKeys seen;
    // With no LKG (lkg null), every network is kept; otherwise only the networks the LKG routes
    // are kept. Each route is kept once, in first-seen order.
    const auto keep = [&](const StaticRoute& r) {
        if ((lkg == nullptr || routed.count(r.network) != 0) && seen.insert(r)) settled.push_back(r);
    };
    for (const auto& r : *recorded) keep(r);
    // A network the record names was recorded whole when the daemon first routed it: what a deploy
    // found in place there beside it is the daemon's own route (taken for found where its LKG was
    // unknown); a path it replaced is the table's.
    const TablePaths recorded_paths(*recorded);
    for (const auto& e : held) {
        // A found-only entry is skipped for a network the record already names. A replaced gateway
        // is always kept.
        if (e.found && !e.replaced_gateway && !recorded_paths.of(e.network).empty()) continue;
        for (const auto& r : found_in({e})) keep(r);
    }
    // The recorded routes come first in their own order, so equality means nothing was dropped,
    // added or deduplicated, and the file is not rewritten.
    if (settled == *recorded) return FoundRecord{std::move(settled), std::nullopt};
    // An empty settled list removes the file rather than writing "[]".
    if (auto saved = write_found_routes(path, settled); !saved) {
        return tl::unexpected(found_not_recorded_text(saved.error(), path));
    }
    return FoundRecord{std::move(settled), std::nullopt};
}

namespace {

bool listed_in(const std::vector<StaticRoute>& list, const StaticRoute& route) {
    return std::find(list.begin(), list.end(), route) != list.end();
}

}  // namespace

// Returns true only when every step completed. A timeout stops the remaining steps and returns
// false.
bool put_back_previous_routes(RouteOps& ops, const std::vector<StaticRoute>& previous, const TableChanges& done,
                              const utils::CommandBudget& budget) {
    const utils::PuttingBack putting_back;
    const auto& added = done.added;
    std::vector<StaticRoute> undo;
    // The uncertain route is undone first, like an added one, unless the previous list holds it. A
    // delete that finds a route absent counts as done.
    if (done.uncertain && !listed_in(previous, *done.uncertain)) undo.push_back(*done.uncertain);
    for (auto it = added.rbegin(); it != added.rend(); ++it) {
        if (!listed_in(previous, *it)) undo.push_back(*it);
    }
    std::vector<StaticRoute> change_back;
    for (auto it = done.replaced.rbegin(); it != done.replaced.rend(); ++it) {
        // Each entry of done.replaced must carry replaced_gateway; it is dereferenced without a
        // check.
        change_back.push_back({it->network, *it->replaced_gateway});
    }
    std::vector<StaticRoute> redo;
    for (const auto& r : previous) {
        // Previous routes still in place are not re-added: those the deploy added too, found in
        // place, about to be pointed back, or left alone.
        if (!listed_in(added, r) && !listed_in(done.in_place, r) && !listed_in(change_back, r) &&
            !done.left_alone.holds(r)) {
            redo.push_back(r);
        }
    }
    std::size_t taking_back = 0;
    // Worked example: 2 undos, 1 change back, 1 redo and a hand-back with 1 drop and 1 through
    // make 2 + 3 + 1 + 3 + 1 = 10 commands.
    for (const auto& h : done.handed_back) taking_back += 3 * h.drop.size() + h.through.size();
    // A route pointed back may take an add, a listing and a change.
    const utils::Deadline deadline =
        budget.put_back(undo.size() + 3 * change_back.size() + redo.size() + taking_back);
    bool complete = true;
    // The timeout is logged only while nothing has failed yet. After that it just marks the
    // put-back incomplete.
    const auto in_time = [&] {
        if (!deadline.passed()) return true;
        if (complete) {
            log::error(kLogRoutes, "Previous static routes not restored after a failed deploy: {}",
                       out_of_time_text(deadline));
        }
        complete = false;
        return false;
    };
    // The gateways were read from the table, and checked before they were recorded. Each goes
    // back before the route that replaced it goes: the network is never without a route.
    for (const auto& r : change_back) {
        if (!in_time()) return false;
        if (auto restored = route_through(ops, r, deadline.command_limit(), nullptr); !restored) {
            complete = false;
            log::error(kLogRoutes, "Failed to point route {} back via {} after a failed deploy: {}", r.network,
                       r.gateway, display_route_error(restored.error()));
        }
    }
    for (const auto& r : undo) {
        if (!in_time()) return false;
        // A route already gone is not a failure.
        if (auto undone = ops.delete_route(r, deadline.command_limit()); !undone && !route_was_absent(undone.error())) {
            complete = false;
            log::warn(kLogRoutes, "Failed to remove route {} via {} after a failed deploy: {}", r.network, r.gateway,
                      display_route_error(undone.error()));
        }
    }
    // A network handed back leads through the previous routes again, and no longer through the
    // paths the hand-back routed.
    for (auto it = done.handed_back.rbegin(); it != done.handed_back.rend(); ++it) {
        auto back = leave_paths(ops, it->network, it->drop, it->through, deadline, out_of_time_text);
        // An OutOfTime from leave_paths ends the put-back at once, and in_time gives the result.
        if (!back && back.error().kind == RouteError::Kind::OutOfTime) return in_time();
        if (!back) {
            complete = false;
            log::error(kLogRoutes, "Failed to route {} through the previous routes again after a failed deploy: {}",
                       it->network, display_route_error(back.error()));
        }
    }
    for (const auto& r : redo) {
        if (!in_time()) return false;
        // A route found there already counts as not put back: it may lead through another gateway.
        if (auto restored = ops.add_route(r, deadline.command_limit()); !restored) {
            complete = false;
            log::error(kLogRoutes, "Failed to restore previous route {} via {} after a failed deploy: {}", r.network,
                       r.gateway, display_route_error(restored.error()));
        }
    }
    return complete;
}

RestorePlan plan_restore(const std::vector<StaticRoute>& lkg, const TablePaths& table,
                         const std::vector<StaticRoute>& found) {
    RestorePlan plan{{}, found};
    const RouteKeys lkg_routes(lkg);
    const RouteKeys found_routes(found);
    RouteKeys recorded(found);
    plan.steps.reserve(lkg.size());
    for (const auto& r : lkg) {
        RestoreStep step{r, table.holds(r) && found_routes.holds(r), {}};
        for (const auto& gateway : table.of(r.network)) {
            const StaticRoute other{r.network, gateway};
            // Paths of other LKG routes for the same network stay. Paths through no IPv4 gateway
            // are neither deleted nor recorded.
            if (lkg_routes.holds(other) || !json::Ipv4Address::parse(gateway)) continue;
            step.others.push_back(gateway);
            if (recorded.insert(other)) plan.found.push_back(other);
        }
        plan.steps.push_back(std::move(step));
    }
    return plan;
}

std::vector<StaticRoute> routes_of_unrouted_networks(const std::vector<StaticRoute>& lkg, const TablePaths& table) {
    std::vector<StaticRoute> out;
    RouteKeys seen;
    for (const auto& r : lkg) {
        // Example: LKG {N via A, M via B}, table routes N only: the result is M via B.
        if (table.of(r.network).empty() && seen.insert(r)) out.push_back(r);
    }
    return out;
}

std::optional<std::string> take_back_left(RouteOps& ops, const IntentRoute& e, std::chrono::nanoseconds limit) {
    const StaticRoute r = e.route();
    // A route found in place that replaced nothing belongs to the table, so it is not touched.
    if (e.found && !e.replaced_gateway) {
        log::debug(kLogRoutes, "Route {} via {} was in the table before the interrupted deploy: left", r.network,
                   r.gateway);
        return std::nullopt;
    }
    if (e.replaced_gateway) {
        // Back through the gateway it had; the deploy's path, which may be beside it (a
        // multipath kernel), goes unless it was there before the deploy.
        std::vector<std::string> deploys;
        // The deploy's path is dropped only if it was not found there. The replaced gateway is
        // routed through again.
        if (!e.found) deploys.push_back(r.gateway);
        // One deadline, built from limit, covers every command leave_paths runs for this entry.
        const utils::Deadline within(limit);
        auto back = leave_paths(ops, r.network, {*e.replaced_gateway}, deploys, within, out_of_time_text);
        if (!back) return display_route_error(back.error());
        log::info(kLogRoutes, "Pointed route {} of the interrupted deploy back via {}", r.network,
                  *e.replaced_gateway);
        return std::nullopt;
    }
    auto deleted = ops.delete_route(r, limit);
    if (deleted) {
        log::info(kLogRoutes, "Removed route {} via {} of the interrupted deploy", r.network, r.gateway);
    } else if (route_was_absent(deleted.error())) {
        log::debug(kLogRoutes, "Route {} via {} of the interrupted deploy is not in the kernel", r.network,
                   r.gateway);
    } else {
        // A delete failure other than absence comes back as display text. Success and absence give
        // nullopt.
        return display_route_error(deleted.error());
    }
    return std::nullopt;
}

// Each found network that is not wanted is handed back once. Its found gateways are re-added where
// the table lacks them. The daemon's own paths come from the previous list, or from the table's
// IPv4 paths when that list is unknown. Own paths that were not found are dropped. Every own path
// is left to the found paths and recorded once per found gateway. Example: found N via F, previous
// N via D, table N via D gives through [F], drop [D], and one record (N, D, replaced F, not
// found).
HandBacks FoundRoutes::hand_backs(const std::unordered_set<std::string>& wanted, const TablePaths& table,
                                  const std::vector<StaticRoute>* previous) const {
    HandBacks out;
    const TablePaths previous_paths(previous != nullptr ? *previous : RouteTable{});
    std::unordered_set<std::string> handled;
    for (const auto& f : before_) {
        if (wanted.count(f.network) != 0 || !handled.insert(f.network).second) continue;
        const auto& gateways = paths_of(f.network);
        HandBack h{f.network, gateways, {}, {}};
        for (const auto& g : gateways) {
            if (!table.holds({f.network, g})) h.through.push_back(g);
        }
        std::vector<std::string> own;
        if (previous != nullptr) {
            own = previous_paths.of(f.network);
        } else {
            for (const auto& p : table.of(f.network)) {
                if (json::Ipv4Address::parse(p)) own.push_back(p);
            }
        }
        for (const auto& p : own) {
            const bool was_found = std::find(gateways.begin(), gateways.end(), p) != gateways.end();
            if (!was_found) h.drop.push_back(p);
            out.left_to_them.push_back({f.network, p});
            for (const auto& g : gateways) {
                // The replaced gateway is empty when the own path is that same found gateway.
                out.recorded.push_back({f.network, p, g == p ? std::nullopt : std::optional<std::string>(g), was_found});
            }
        }
        out.networks.push_back(std::move(h));
    }
    return out;
}

bool FoundRoutes::put_back(RouteOps& ops, const std::vector<StaticRoute>& previous, const TableChanges& done,
                           const utils::CommandBudget& budget) const {
    // The record is put back even when the routes were not, and either failure makes the result
    // false.
    bool back = put_back_previous_routes(ops, previous, done, budget);
    if (!put_back_record()) back = false;
    return back;
}

bool FoundRoutes::put_back_record() const {
    // Nothing was saved by this deploy, so the file on disk is still the one it started with.
    if (!saved_) return true;
    // When the record was unknown before the deploy, the file the deploy wrote is removed;
    // otherwise the routes found before are written back.
    if (auto restored = unknown_ ? utils::remove_own_file(path_, utils::Removal::CleansUp)
                                 : write_found_routes(path_, before_);
        !restored) {
        log::error(kLogRoutes, "{}", not_recorded(restored.error()));
        return false;
    }
    return true;
}

void settle_found_record(const std::string& path) {
    // A failure is only logged as a warning; callers get no result.
    if (auto settled = utils::settle_moved_aside(path); !settled) log::warn(kLogRoutes, "{}", settled.error().message);
}

Status write_found_routes(const std::string& path, const std::vector<StaticRoute>& routes, utils::Removal removal) {
    // An empty list removes the file. Otherwise the file is written atomically in the LKG's JSON
    // form.
    if (routes.empty()) return utils::remove_own_file(path, removal);
    return utils::write_atomic(path, write_routes_lkg_text(routes));
}

}  // namespace zelkor::routes
