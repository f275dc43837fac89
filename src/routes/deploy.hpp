#pragma once
// Static routes: the deploy with its LKG file, and the restore at start-up.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "routes/found.hpp"
#include "routes/ops.hpp"
#include "routes/records.hpp"
#include "utils/deadline.hpp"
#include "utils/error.hpp"

namespace zelkor::routes {

inline constexpr const char* kRoutesLkgPath = "/var/zelkor/last-known-good-routes.json";
inline constexpr std::string_view kLogRoutes = "zelkor_edge_daemon::routes";
// The routes a deploy is putting into the kernel, kept while it runs: a daemon that dies half way
// leaves routes that neither the LKG nor anything else names, and this is how the next start
// finds them. It lives beside the LKG file (routes_intent_path).
inline constexpr const char* kRoutesIntentPath = "/var/zelkor/routes-intent.json";

// "routes-intent.json" in the directory of `lkg_path`.
std::string routes_intent_path(const std::string& lkg_path);

// Records `routes` as the intent (routes_intent_path), deletes the routes of the previous LKG,
// adds `routes`, saves them as the LKG and removes the intent. A failed add or LKG save, or the
// changes' time run out, puts the previous LKG's routes back in place of this call's and returns that
// error, so the kernel matches the LKG file that a restart would restore; when that putting back
// does not complete (a command fails, its time runs out, the daemon is stopping), the intent
// stays, and the next deploy or start takes out what it names beside the LKG. An intent left
// that way is cleared first, and what of it cannot be cleared stays recorded. No route is
// touched when the intent cannot be recorded.
// The table is listed once before anything changes (a listing that fails or does not parse fails
// the deploy, untouched). A network the table holds a route for already (the LKG file did not
// name it: damaged, or the route was added by hand): a route through the wanted gateway is in
// place as it is, recorded as found and never taken out by a put-back or a start; paths through
// other gateways are replaced, recorded with their gateways beforehand, so that one path is left
// (added beside them and each deleted on a multipath kernel, changed on one with a route per
// network), and routed back through them when the deploy fails or the next start finds its
// record. A route there through no gateway refuses the deploy before anything changes.
// "Deploy routes done" names them ("; in the table already: ...; replaced in the table: ...").
// What was found stays known past the deploy, in the found record beside the LKG
// (routes_found_path), saved before the LKG (one that cannot be saved fails the deploy, which puts
// back): a later deploy that keeps such a network leaves the route found in place untouched, and
// one that drops it hands the network back, routed through the paths found again and no longer
// through the daemon's. The record outlives an LKG that cannot be used. A record that was moved
// aside is unknown: every route the table holds for the networks it may hold (the previous list's,
// an earlier deploy's, this request's) is taken as found, so that none is deleted, and recorded.
tl::expected<std::string, RouteError> deploy_routes(RouteOps& ops, const std::string& lkg_path,
                                                    const std::vector<StaticRoute>& routes);
// The changes, and the putting back after a failure, each have time for the commands they run
// (`budget`); tests hand in a budget on a clock of their own.
tl::expected<std::string, RouteError> deploy_routes(RouteOps& ops, const std::string& lkg_path,
                                                    const std::vector<StaticRoute>& routes,
                                                    const utils::CommandBudget& budget);

struct LkgReadError {
    bool not_found = false;  // the file does not exist
    std::string text;        // the system's or the JSON reader's text
};
// Text that reads as no list of routes, or holds a route that fails the checks, is damage like any
// other at the daemon's files: moved aside (utils::move_aside, with that text as the reason), and
// its error given.
tl::expected<std::vector<StaticRoute>, LkgReadError> read_routes_lkg(const std::string& path);

// The LKG text: a pretty JSON array of {"network", "gateway"}, "[]" when empty.
std::string write_routes_lkg_text(const std::vector<StaticRoute>& routes);

// Puts the routes of the LKG back, within time for its commands, each network left with one path,
// through the LKG's gateway (the paths the table lists through other gateways are deleted, recorded
// as found first; a table that cannot be listed leaves them); a route found in the table before it
// was deployed, there still, is left as it is. A missing file is an error with not_found set.
tl::expected<void, LkgReadError> restore_routes(RouteOps& ops, const std::string& lkg_path,
                                                const utils::CommandBudget& budget = utils::CommandBudget());

// A route program that is missing or not executable ends start-up (the error); a restore that
// fails does not: its text comes back for the "routes" component, so a controller can still
// reach this edge and send routes that work. When a deploy's intent is left over (the daemon died
// during it, or its putting back did not complete), its routes that the LKG does not hold are
// deleted first; a delete that finds the route absent is fine, any other failure is logged, its
// text comes back the same way and the intent stays. What that deploy found of the LKG's routes
// goes into the found record, and the record of the networks the LKG no longer routes goes (all
// of it stays while the LKG is unknown). A found record moved aside leaves the networks the table
// routes as they are (only the LKG's routes of networks it does not route are added) and fails
// naming the record, until a deploy records the table's routes again.
Result<std::optional<std::string>> init_routes(RouteOps& ops, const std::string& lkg_path = kRoutesLkgPath,
                                               const std::string& route_program = kRoutePath,
                                               const utils::CommandBudget& budget = utils::CommandBudget());

}  // namespace zelkor::routes
