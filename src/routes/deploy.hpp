#pragma once
// Static routes: the deploy with its LKG file, and the restore at start-up.

#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "routes/ops.hpp"
#include "routes/records.hpp"
#include "utils/error.hpp"

namespace zelkor::routes {

inline constexpr const char* kRoutesLkgPath = "/var/zelkor/last-known-good-routes.json";
inline constexpr std::string_view kLogRoutes = "zelkor_edge_daemon::routes";

// Deletes the routes of the previous LKG, adds `routes`, saves them as the LKG. A failed add
// puts the previous LKG's routes back in place of this call's (best effort, failures logged) and
// returns that add's error, so the kernel matches the LKG file that a restart would restore.
tl::expected<std::string, RouteError> deploy_routes(RouteOps& ops, const std::string& lkg_path,
                                                    const std::vector<StaticRoute>& routes);

struct LkgReadError {
    bool not_found = false;  // the file does not exist
    std::string text;        // the system's or the JSON reader's text
};
tl::expected<std::vector<StaticRoute>, LkgReadError> read_routes_lkg(const std::string& path);

// The LKG text: a pretty JSON array of {"network", "gateway"}, "[]" when empty.
std::string write_routes_lkg_text(const std::vector<StaticRoute>& routes);

// Puts the routes of the LKG back; a missing file is an error with not_found set.
tl::expected<void, LkgReadError> restore_routes(RouteOps& ops, const std::string& lkg_path);

// A route program that is missing or not executable ends start-up (the error); a restore that
// fails does not: its text comes back for the "routes" component, so a controller can still
// reach this edge and send routes that work.
Result<std::optional<std::string>> init_routes(RouteOps& ops, const std::string& lkg_path = kRoutesLkgPath,
                                               const std::string& route_program = kRoutePath);

}  // namespace zelkor::routes
