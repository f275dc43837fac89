#include "routes/deploy.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "json/pull.hpp"
#include "json/write.hpp"
#include "routes/records_json.hpp"
#include "routes/validate.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace zelkor::routes {

std::string write_routes_lkg_text(const std::vector<StaticRoute>& routes) {
    return json::write_pretty(json::write_value(routes));
}

tl::expected<std::vector<StaticRoute>, LkgReadError> read_routes_lkg(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
        return tl::unexpected(LkgReadError{true, errno_text(ENOENT)});
    }
    auto text = utils::read_text_file(path);
    if (!text) return tl::unexpected(LkgReadError{false, text.error().message});
    // Read as strictly as the daemon writes it: a repeated key or anything after the array is
    // refused, not silently resolved.
    auto routes = json::read_text<std::vector<StaticRoute>>(*text);
    if (!routes) return tl::unexpected(LkgReadError{false, std::move(routes.error())});
    return std::move(*routes);
}

namespace {

bool contains(const std::vector<StaticRoute>& list, const StaticRoute& route) {
    return std::find(list.begin(), list.end(), route) != list.end();
}

// After a failed add: the kernel holds `added` (this call's routes, in order) and lacks the
// previous routes. Takes out what only this call wanted and puts the previous list back, so the
// kernel again holds what the LKG file says. Best effort: every failure is logged and the rest
// goes on; the caller reports the add that failed.
void restore_previous(RouteOps& ops, const std::vector<StaticRoute>& previous, const std::vector<StaticRoute>& added) {
    for (auto it = added.rbegin(); it != added.rend(); ++it) {
        if (contains(previous, *it)) continue;
        if (auto undone = ops.delete_route(*it); !undone) {
            log::warn(kLogRoutes, "Failed to remove route {} via {} after a failed deploy: {}", it->network,
                      it->gateway, display_route_error(undone.error()));
        }
    }
    // As at start-up, nothing unchecked from the file reaches /sbin/route add.
    if (auto problems = validate_routes(previous)) {
        log::error(kLogRoutes, "Previous static routes not restored after a failed deploy: {}", *problems);
        return;
    }
    for (const auto& r : previous) {
        if (contains(added, r)) continue;
        if (auto restored = ops.add_route(r); !restored) {
            log::error(kLogRoutes, "Failed to restore previous route {} via {} after a failed deploy: {}", r.network,
                       r.gateway, display_route_error(restored.error()));
        }
    }
}

// The system's text of a failed atomic write, without the step and path the writer puts before
// it ("write {}.tmp: ", "create {}.tmp: ", "rename {}.tmp -> {}: ").
std::string system_text_of_write_error(const std::string& message, const std::string& path) {
    const std::string tmp = fmt::format("{}.tmp", path);
    for (const auto& prefix : {fmt::format("write {}: ", tmp), fmt::format("create {}: ", tmp),
                               fmt::format("rename {} -> {}: ", tmp, path)}) {
        if (message.rfind(prefix, 0) == 0) return message.substr(prefix.size());
    }
    return message;
}

}  // namespace

tl::expected<std::string, RouteError> deploy_routes(RouteOps& ops, const std::string& lkg_path,
                                                    const std::vector<StaticRoute>& routes) {
    if (auto problems = validate_routes(routes)) return tl::unexpected(RouteError::invalid(std::move(*problems)));

    const auto previous = read_routes_lkg(lkg_path).value_or(std::vector<StaticRoute>{});
    for (const auto& r : previous) {
        if (auto deleted = ops.delete_route(r); !deleted) {
            log::warn(kLogRoutes, "Failed to delete old route {} via {}: {}", r.network, r.gateway,
                      display_route_error(deleted.error()));
        }
    }

    std::vector<StaticRoute> added;
    added.reserve(routes.size());
    for (const auto& r : routes) {
        auto result = ops.add_route(r);
        if (!result) {
            restore_previous(ops, previous, added);
            return tl::unexpected(std::move(result.error()));
        }
        added.push_back(r);
    }

    if (auto saved = utils::write_atomic(lkg_path, write_routes_lkg_text(routes)); !saved) {
        return tl::unexpected(RouteError::lkg(system_text_of_write_error(saved.error().message, lkg_path)));
    }
    log::info(kLogRoutes, "Static routes LKG saved to {}", lkg_path);
    return std::string("Deploy routes done");
}

tl::expected<void, LkgReadError> restore_routes(RouteOps& ops, const std::string& lkg_path) {
    auto routes = read_routes_lkg(lkg_path);
    if (!routes) return tl::unexpected(std::move(routes.error()));
    if (routes->empty()) {
        log::info(kLogRoutes, "No static routes to restore from LKG");
        return {};
    }
    // The file may predate today's checks; nothing unchecked reaches /sbin/route.
    if (auto problems = validate_routes(*routes)) return tl::unexpected(LkgReadError{false, std::move(*problems)});
    for (const auto& r : *routes) {
        if (auto deleted = ops.delete_route(r); !deleted) {
            log::warn(kLogRoutes, "Failed to delete existing route {} via {} before LKG restore: {}", r.network,
                      r.gateway, display_route_error(deleted.error()));
        }
        if (auto added = ops.add_route(r); !added) {
            return tl::unexpected(LkgReadError{false, display_route_error(added.error())});
        }
    }
    log::info(kLogRoutes, "Restored {} static routes from LKG", routes->size());
    return {};
}

Result<std::optional<std::string>> init_routes(RouteOps& ops, const std::string& lkg_path,
                                               const std::string& route_program) {
    struct stat st {};
    // Whatever keeps the program from being examined (missing, a path through a non-directory,
    // a link loop) means there is no route program to run.
    if (::stat(route_program.c_str(), &st) != 0) return fail(fmt::format("Route binary not found at {}", route_program));
    if ((st.st_mode & 0111) == 0) return fail(fmt::format("Route binary is not executable: {}", route_program));

    auto restored = restore_routes(ops, lkg_path);
    if (restored) return std::optional<std::string>{};
    if (restored.error().not_found) {
        log::info(kLogRoutes, "No LKG routes file found, skipping restoration");
        return std::optional<std::string>{};
    }
    auto text = fmt::format("Failed to restore static routes: {}", restored.error().text);
    log::error(kLogRoutes, "{}", text);
    return std::optional<std::string>(std::move(text));
}

}  // namespace zelkor::routes
