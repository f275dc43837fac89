#include "routes/deploy.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "json/parse.hpp"
#include "json/read.hpp"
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
    auto value = json::parse(*text);
    if (!value) return tl::unexpected(LkgReadError{false, value.error()});
    auto routes = json::read<std::vector<StaticRoute>>(*value);
    if (!routes) return tl::unexpected(LkgReadError{false, routes.error()});
    return std::move(*routes);
}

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

    for (std::size_t i = 0; i < routes.size(); ++i) {
        auto added = ops.add_route(routes[i]);
        if (added) continue;
        // Only what this call added is taken back; the kernel may hold the same route for
        // another reason, and the failed one was never added.
        for (std::size_t j = i; j-- > 0;) {
            if (auto undone = ops.delete_route(routes[j]); !undone) {
                log::warn(kLogRoutes, "Failed to remove route {} via {} after a failed deploy: {}", routes[j].network,
                          routes[j].gateway, display_route_error(undone.error()));
            }
        }
        return tl::unexpected(std::move(added.error()));
    }

    if (auto saved = utils::write_atomic(lkg_path, write_routes_lkg_text(routes)); !saved) {
        return tl::unexpected(RouteError::lkg(saved.error().message));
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
    if (::stat(route_program.c_str(), &st) != 0) {
        if (errno == ENOENT) return fail(fmt::format("Route binary not found at {}", route_program));
        return fail(fmt::format("Cannot access route binary: {}", errno_text(errno)));
    }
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
