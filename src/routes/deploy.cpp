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
#include "utils/deadline.hpp"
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

// A delete that failed only because the kernel has no such route.
bool route_was_absent(const RouteError& e) {
    if (e.kind != RouteError::Kind::Delete || e.source.kind != utils::CommandError::Kind::NonZero) return false;
    for (const char* text : {"No such process", "not in table", "has not been found"}) {
        if (e.source.stderr_text.find(text) != std::string::npos) return true;
    }
    return false;
}

std::string out_of_time_text(const utils::Deadline& deadline) {
    return fmt::format("Static routes deploy did not end within {}s",
                       std::chrono::duration_cast<std::chrono::seconds>(deadline.budget()).count());
}

// After a failed add: the kernel holds `added` (this call's routes, in order) and lacks the
// previous routes. Takes out what only this call wanted and puts the previous list back, so the
// kernel again holds what the LKG file says. Every step is tried while the deadline allows and
// each failure logged; true only when the kernel is back where the LKG says, so that the caller
// keeps the intent for the next start otherwise.
// `uncertain`: a route whose add was cut by its time limit, which may or may not have been made.
bool restore_previous(RouteOps& ops, const std::vector<StaticRoute>& previous, const std::vector<StaticRoute>& added,
                      const std::optional<StaticRoute>& uncertain, const utils::Deadline& deadline) {
    bool complete = true;
    const auto in_time = [&] {
        if (!deadline.passed()) return true;
        if (complete) {
            log::error(kLogRoutes, "Previous static routes not restored after a failed deploy: {}",
                       out_of_time_text(deadline));
        }
        complete = false;
        return false;
    };
    std::vector<StaticRoute> undo(added.rbegin(), added.rend());
    if (uncertain) undo.insert(undo.begin(), *uncertain);
    for (const auto& r : undo) {
        if (contains(previous, r)) continue;
        if (!in_time()) return false;
        if (auto undone = ops.delete_route(r, deadline.command_limit()); !undone && !route_was_absent(undone.error())) {
            complete = false;
            log::warn(kLogRoutes, "Failed to remove route {} via {} after a failed deploy: {}", r.network, r.gateway,
                      display_route_error(undone.error()));
        }
    }
    // As at start-up, nothing unchecked from the file reaches /sbin/route add.
    if (auto problems = validate_routes(previous)) {
        log::error(kLogRoutes, "Previous static routes not restored after a failed deploy: {}", *problems);
        return false;
    }
    for (const auto& r : previous) {
        if (contains(added, r)) continue;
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

void remove_intent(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        log::warn(kLogRoutes, "Failed to remove {}: {}", path, errno_text(errno));
    }
}

// What is left of a deploy's intent: the routes it names that may still be in the kernel beside
// the LKG's (removed when none), written as they are.
void keep_intent(const std::string& path, const std::vector<StaticRoute>& left) {
    if (left.empty()) return remove_intent(path);
    if (auto kept = utils::write_atomic(path, write_routes_lkg_text(left)); !kept) {
        log::warn(kLogRoutes, "Failed to write {}: {}", path, kept.error().message);
    }
}

// The routes of an intent left over by a deploy that did not end cleanly (the daemon died, or its
// undoing failed or ran out of time) that may still stand beside the LKG's.
struct LeftIntent {
    bool found = false;
    std::vector<StaticRoute> routes;   // still to be removed
    std::optional<std::string> error;  // why some could not be
};

// Deletes the routes of a left intent that the LKG does not hold, so that the LKG's routes are
// all that remain of it. Nothing outside the intent is touched; the file itself is left to the
// caller. An intent or LKG that cannot be read leaves every route of the intent in place.
LeftIntent clear_left_intent(RouteOps& ops, const std::string& lkg_path, const utils::Deadline& deadline) {
    const std::string intent_path = routes_intent_path(lkg_path);
    LeftIntent out;
    auto intent = read_routes_lkg(intent_path);
    if (!intent && intent.error().not_found) return out;
    out.found = true;
    const auto failed = [&](std::string why) {
        out.error = fmt::format("Routes of an interrupted deploy not removed: {}", why);
        log::error(kLogRoutes, "{}", *out.error);
        return out;
    };
    if (!intent) return failed(fmt::format("{}: {}", intent_path, intent.error().text));
    // As for the LKG, nothing unchecked from a file reaches /sbin/route.
    if (auto problems = validate_routes(*intent)) return failed(fmt::format("{}: {}", intent_path, *problems));
    std::vector<StaticRoute> lkg;
    if (auto read = read_routes_lkg(lkg_path)) {
        lkg = std::move(*read);
    } else if (!read.error().not_found) {
        // Which of them the restore will own is unknown: none is deleted.
        out.routes = std::move(*intent);
        return failed(fmt::format("{}: {}", lkg_path, read.error().text));
    }

    log::info(kLogRoutes, "A routes deploy did not end ({} found); removing its routes that the LKG does not hold",
              intent_path);
    std::vector<std::string> errors;
    for (const auto& r : *intent) {
        if (contains(lkg, r)) continue;
        if (deadline.passed()) {
            out.routes.push_back(r);
            continue;
        }
        auto deleted = ops.delete_route(r, deadline.command_limit());
        if (deleted) {
            log::info(kLogRoutes, "Removed route {} via {} of the interrupted deploy", r.network, r.gateway);
        } else if (route_was_absent(deleted.error())) {
            log::debug(kLogRoutes, "Route {} via {} of the interrupted deploy is not in the kernel", r.network, r.gateway);
        } else {
            out.routes.push_back(r);
            errors.push_back(display_route_error(deleted.error()));
        }
    }
    if (errors.empty() && !out.routes.empty()) errors.push_back(out_of_time_text(deadline));
    if (!errors.empty()) return failed(fmt::format("{}", fmt::join(errors, "; ")));
    return out;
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
    return deploy_routes(ops, lkg_path, routes, utils::Deadline(kRoutesDeployDeadline));
}

tl::expected<std::string, RouteError> deploy_routes(RouteOps& ops, const std::string& lkg_path,
                                                    const std::vector<StaticRoute>& routes,
                                                    const utils::Deadline& deadline) {
    if (auto problems = validate_routes(routes)) return tl::unexpected(RouteError::invalid(std::move(*problems)));
    // The changes stop in time to leave a third of the whole to putting the previous list back.
    const utils::Deadline forward = deadline.leaving(deadline.budget() / 3);

    // What an earlier deploy could not undo is taken out first; what still stays is carried in
    // this deploy's intent, so it is never forgotten.
    const std::string intent_path = routes_intent_path(lkg_path);
    const LeftIntent left = clear_left_intent(ops, lkg_path, forward);
    std::vector<StaticRoute> intended = left.routes;
    for (const auto& r : routes) {
        if (!contains(intended, r)) intended.push_back(r);
    }

    // Recorded before the kernel changes, so that a daemon that dies from here on leaves a start
    // that knows which routes may be in the kernel besides the LKG's.
    if (auto recorded = utils::write_atomic(intent_path, write_routes_lkg_text(intended)); !recorded) {
        return tl::unexpected(RouteError::lkg(fmt::format("Failed to record the routes being deployed: {}",
                                                          system_text_of_write_error(recorded.error().message, intent_path))));
    }
    // The routes of the earlier intent that are still not taken out stay recorded however this
    // deploy ends; this deploy's own stay recorded when it fails and cannot put the previous list
    // back whole.
    std::vector<StaticRoute> still_left;
    for (const auto& r : left.routes) {
        if (!contains(routes, r)) still_left.push_back(r);
    }

    const auto previous = read_routes_lkg(lkg_path).value_or(std::vector<StaticRoute>{});
    std::vector<StaticRoute> added;
    added.reserve(routes.size());
    std::optional<StaticRoute> uncertain;
    const auto fail = [&](RouteError err) -> tl::expected<std::string, RouteError> {
        if (restore_previous(ops, previous, added, uncertain, deadline)) {
            keep_intent(intent_path, left.routes);
        } else {
            log::warn(kLogRoutes, "{} kept for the next start: the previous static routes are not all back", intent_path);
        }
        return tl::unexpected(std::move(err));
    };

    for (const auto& r : previous) {
        if (forward.passed()) return fail(RouteError::out_of_time(out_of_time_text(deadline)));
        if (auto deleted = ops.delete_route(r, forward.command_limit()); !deleted) {
            log::warn(kLogRoutes, "Failed to delete old route {} via {}: {}", r.network, r.gateway,
                      display_route_error(deleted.error()));
        }
    }
    for (const auto& r : routes) {
        if (forward.passed()) return fail(RouteError::out_of_time(out_of_time_text(deadline)));
        auto result = ops.add_route(r, forward.command_limit());
        if (!result) {
            // A command ended by its time limit, or killed by a stop, may have done its work first.
            const auto& cause = result.error().source;
            if (cause.kind == utils::CommandError::Kind::Timeout ||
                (cause.kind == utils::CommandError::Kind::NonZero && cause.code == -1)) {
                uncertain = r;
            }
            return fail(std::move(result.error()));
        }
        added.push_back(r);
    }

    // A list that cannot be saved is not kept either: a restart would restore the previous list
    // and a later deploy would start from it.
    if (auto saved = utils::write_atomic(lkg_path, write_routes_lkg_text(routes)); !saved) {
        return fail(RouteError::lkg(system_text_of_write_error(saved.error().message, lkg_path)));
    }
    log::info(kLogRoutes, "Static routes LKG saved to {}", lkg_path);
    keep_intent(intent_path, still_left);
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

    // A deploy that did not end cleanly: its routes that the LKG does not hold go first. The
    // record stays for the next start while some cannot be taken out.
    const LeftIntent left = clear_left_intent(ops, lkg_path, utils::Deadline(kRoutesDeployDeadline));
    if (left.found && !left.error) remove_intent(routes_intent_path(lkg_path));
    const std::optional<std::string>& uncleared = left.error;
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
