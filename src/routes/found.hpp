#pragma once
// The routes the table held for a network before the daemon first routed it (the found record):
// a path the deploy found as it wanted it ("in the table already"), or one it replaced by its own
// ("replaced in the table"). They stay the host's: once the LKG no longer routes the network, a
// deploy leaves a found path as it is and routes the network through the replaced ones again.
// The record lives beside the LKG file (routes_found_path) and holds the routes of the LKG's
// networks only; its form is the LKG's.

#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "routes/records.hpp"
#include "utils/error.hpp"

namespace zelkor::routes {

inline constexpr const char* kRoutesFoundPath = "/var/zelkor/routes-found.json";

// "routes-found.json" in the directory of `lkg_path`.
std::string routes_found_path(const std::string& lkg_path);

// The recorded routes, none when there is no record. One the daemon cannot use (no regular file,
// no UTF-8, not the LKG's form, a route that fails the checks: nothing unchecked from a file
// reaches /sbin/route) is moved aside and read as none; the deploy and the start read it under a
// utils::AsideWatch, and take a record moved aside for unknown, never for empty. The error:
// "Failed to read {path}: {why}".
tl::expected<std::vector<StaticRoute>, std::string> read_found_routes(const std::string& path);

// Records `routes` (write_atomic); an empty list removes the record.
Status write_found_routes(const std::string& path, const std::vector<StaticRoute>& routes);

}  // namespace zelkor::routes
