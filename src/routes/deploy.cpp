#include "routes/deploy.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "json/pull.hpp"
#include "json/write.hpp"
#include "routes/records_json.hpp"
#include "routes/validate.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace zelkor::routes {

std::string routes_intent_path(const std::string& lkg_path) {
    const auto slash = lkg_path.rfind('/');
    return (slash == std::string::npos ? std::string() : lkg_path.substr(0, slash + 1)) + "routes-intent.json";
}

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

// The intent goes when the deploy has ended, either way; a file that stays only makes the next
// start look for routes that are not there.
void remove_intent(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        log::warn(kLogRoutes, "Failed to remove {}: {}", path, errno_text(errno));
    }
}

// A delete that failed only because the kernel has no such route.
bool route_was_absent(const RouteError& e) {
    if (e.kind != RouteError::Kind::Delete || e.source.kind != utils::CommandError::Kind::NonZero) return false;
    for (const char* text : {"No such process", "not in table", "has not been found"}) {
        if (e.source.stderr_text.find(text) != std::string::npos) return true;
    }
    return false;
}

// After a deploy that never ended (the daemon died during it): deletes the routes of its intent
// that the LKG does not hold, so that the restore after it leaves exactly the LKG's routes. The
// intent goes when nothing is left to do; otherwise it stays for the next start and the text of
// what could not be done comes back. Nothing outside the intent is touched.
std::optional<std::string> clear_interrupted_deploy(RouteOps& ops, const std::string& lkg_path) {
    const std::string intent_path = routes_intent_path(lkg_path);
    auto intent = read_routes_lkg(intent_path);
    if (!intent && intent.error().not_found) return std::nullopt;
    const auto failed = [](std::string why) {
        auto text = fmt::format("Routes of an interrupted deploy not removed: {}", why);
        log::error(kLogRoutes, "{}", text);
        return std::optional<std::string>(std::move(text));
    };
    if (!intent) return failed(fmt::format("{}: {}", intent_path, intent.error().text));
    // As for the LKG, nothing unchecked from a file reaches /sbin/route.
    if (auto problems = validate_routes(*intent)) return failed(fmt::format("{}: {}", intent_path, *problems));
    std::vector<StaticRoute> lkg;
    if (auto read = read_routes_lkg(lkg_path)) {
        lkg = std::move(*read);
    } else if (!read.error().not_found) {
        // Which of them the restore will own is unknown: none is deleted.
        return failed(fmt::format("{}: {}", lkg_path, read.error().text));
    }

    log::info(kLogRoutes, "A routes deploy did not end ({} found); removing its routes that the LKG does not hold",
              intent_path);
    std::vector<std::string> errors;
    for (const auto& r : *intent) {
        if (contains(lkg, r)) continue;
        auto deleted = ops.delete_route(r);
        if (deleted) {
            log::info(kLogRoutes, "Removed route {} via {} of the interrupted deploy", r.network, r.gateway);
        } else if (route_was_absent(deleted.error())) {
            log::debug(kLogRoutes, "Route {} via {} of the interrupted deploy is not in the kernel", r.network, r.gateway);
        } else {
            errors.push_back(display_route_error(deleted.error()));
        }
    }
    if (!errors.empty()) return failed(fmt::format("{}", fmt::join(errors, "; ")));
    remove_intent(intent_path);
    return std::nullopt;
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

    // Recorded before the kernel changes, so that a daemon that dies from here on leaves a start
    // that knows which routes may be in the kernel besides the LKG's.
    const std::string intent_path = routes_intent_path(lkg_path);
    if (auto recorded = utils::write_atomic(intent_path, write_routes_lkg_text(routes)); !recorded) {
        return tl::unexpected(RouteError::lkg(fmt::format("Failed to record the routes being deployed: {}",
                                                          system_text_of_write_error(recorded.error().message, intent_path))));
    }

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
            remove_intent(intent_path);
            return tl::unexpected(std::move(result.error()));
        }
        added.push_back(r);
    }

    // A list that cannot be saved is not kept either: a restart would restore the previous list
    // and a later deploy would start from it.
    if (auto saved = utils::write_atomic(lkg_path, write_routes_lkg_text(routes)); !saved) {
        restore_previous(ops, previous, added);
        remove_intent(intent_path);
        return tl::unexpected(RouteError::lkg(system_text_of_write_error(saved.error().message, lkg_path)));
    }
    log::info(kLogRoutes, "Static routes LKG saved to {}", lkg_path);
    remove_intent(intent_path);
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

    auto uncleared = clear_interrupted_deploy(ops, lkg_path);
    auto restored = restore_routes(ops, lkg_path);
    if (restored) return uncleared;
    if (restored.error().not_found) {
        log::info(kLogRoutes, "No LKG routes file found, skipping restoration");
        return uncleared;
    }
    auto text = fmt::format("Failed to restore static routes: {}", restored.error().text);
    log::error(kLogRoutes, "{}", text);
    if (uncleared) text += "; " + *uncleared;
    return std::optional<std::string>(std::move(text));
}

}  // namespace zelkor::routes
