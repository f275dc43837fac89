#include "routes/deploy.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "json/pull.hpp"
#include "json/write.hpp"
#include "routes/records_json.hpp"
#include "routes/validate.hpp"
#include "service/intent.hpp"
#include "utils/deadline.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace zelkor::routes {

std::string write_routes_lkg_text(const std::vector<StaticRoute>& routes) {
    return json::write_pretty(json::write_value(routes));
}

tl::expected<std::vector<StaticRoute>, LkgReadError> read_routes_lkg(const std::string& path) {
    auto text = utils::read_text_file_if_present(path);
    if (!text) return tl::unexpected(LkgReadError{false, fmt::format("Failed to read {}: {}", path, text.error().message)});
    if (!*text) return tl::unexpected(LkgReadError{true, errno_text(ENOENT)});
    // Read as strictly as the daemon writes it: a repeated key or anything after the array is
    // refused, not silently resolved.
    auto routes = json::read_text<std::vector<StaticRoute>>(**text);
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

// The texts name the time the work had, which a stop may have cut short of its budget.
std::string out_of_time_text(const utils::Deadline& deadline) {
    return fmt::format("Static routes deploy did not end within {}s", deadline.had_seconds());
}

std::string restore_out_of_time_text(const utils::Deadline& deadline) {
    return fmt::format("Static routes restore did not end within {}s", deadline.had_seconds());
}

// After a failed add: the kernel holds `added` (this call's routes, in order) and lacks the
// previous routes. Takes out what only this call wanted and puts the previous list back, so the
// kernel again holds what the LKG file says. Every step is tried while its own time (sized by
// the commands it runs) allows and each failure logged; true only when the kernel is back where
// the LKG says, so that the caller keeps the intent for the next start otherwise.
// `uncertain`: a route whose add was cut by its time limit, which may or may not have been made.
bool put_back_previous_routes(RouteOps& ops, const std::vector<StaticRoute>& previous,
                              const std::vector<StaticRoute>& added, const std::optional<StaticRoute>& uncertain,
                              const utils::CommandBudget& budget) {
    const utils::PuttingBack putting_back;
    std::vector<StaticRoute> undo;
    if (uncertain && !contains(previous, *uncertain)) undo.push_back(*uncertain);
    for (auto it = added.rbegin(); it != added.rend(); ++it) {
        if (!contains(previous, *it)) undo.push_back(*it);
    }
    std::vector<StaticRoute> redo;
    for (const auto& r : previous) {
        if (!contains(added, r)) redo.push_back(r);
    }
    const utils::Deadline deadline = budget.put_back(undo.size() + redo.size());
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
    for (const auto& r : undo) {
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

// The routes of a record, checked as the LKG's are: nothing unchecked from a file reaches
// /sbin/route.
tl::expected<std::vector<StaticRoute>, std::string> read_route_record(const std::string& path) {
    auto routes = read_routes_lkg(path);
    if (!routes) return tl::unexpected(fmt::format("{}: {}", path, routes.error().text));
    if (auto problems = validate_routes(*routes)) return tl::unexpected(fmt::format("{}: {}", path, *problems));
    return std::move(*routes);
}

// The routes a deploy is putting into the kernel, written as the LKG is.
using RouteRecord = service::IntentRecord<StaticRoute>;
constexpr RouteRecord::Form kRouteRecord{
    .log_target = kLogRoutes,
    .file_name = "routes-intent.json",
    .mode = std::nullopt,
    .same = [](const StaticRoute& a, const StaticRoute& b) { return a == b; },
    .write_text = write_routes_lkg_text,
    .read = read_route_record,
    .not_cleared = [](const std::string& why) {
        return fmt::format("Routes of an interrupted deploy not removed: {}", why);
    },
    .log_clearing = [](const std::string& path) {
        log::info(kLogRoutes, "A routes deploy did not end ({} found); removing its routes that the LKG does not hold",
                  path);
    },
    .out_of_time = out_of_time_text,
};

// Deletes the routes of a left record that the LKG does not hold; a route the kernel does not
// have counts as deleted.
RouteRecord::Left clear_left_intent(RouteOps& ops, const RouteRecord& record, const std::string& lkg_path,
                                    const utils::CommandBudget& budget) {
    const auto lkg_routes = [&]() -> tl::expected<std::vector<StaticRoute>, std::string> {
        auto read = read_routes_lkg(lkg_path);
        if (read) return std::move(*read);
        if (read.error().not_found) return std::vector<StaticRoute>{};
        return tl::unexpected(fmt::format("{}: {}", lkg_path, read.error().text));
    };
    const auto delete_route = [&](const StaticRoute& r, std::chrono::nanoseconds limit) -> std::optional<std::string> {
        auto deleted = ops.delete_route(r, limit);
        if (deleted) {
            log::info(kLogRoutes, "Removed route {} via {} of the interrupted deploy", r.network, r.gateway);
        } else if (route_was_absent(deleted.error())) {
            log::debug(kLogRoutes, "Route {} via {} of the interrupted deploy is not in the kernel", r.network,
                       r.gateway);
        } else {
            return display_route_error(deleted.error());
        }
        return std::nullopt;
    };
    return record.clear_left(lkg_routes, delete_route, budget);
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

std::string routes_intent_path(const std::string& lkg_path) { return RouteRecord(kRouteRecord, lkg_path).path(); }

tl::expected<std::string, RouteError> deploy_routes(RouteOps& ops, const std::string& lkg_path,
                                                    const std::vector<StaticRoute>& routes) {
    return deploy_routes(ops, lkg_path, routes, utils::CommandBudget());
}

tl::expected<std::string, RouteError> deploy_routes(RouteOps& ops, const std::string& lkg_path,
                                                    const std::vector<StaticRoute>& routes,
                                                    const utils::CommandBudget& budget) {
    if (auto problems = validate_routes(routes)) return tl::unexpected(RouteError::invalid(std::move(*problems)));

    // What an earlier deploy could not undo is taken out first; what still stays is carried in
    // this deploy's intent, so it is never forgotten.
    const RouteRecord record(kRouteRecord, lkg_path);
    const RouteRecord::Left left = clear_left_intent(ops, record, lkg_path, budget);

    // Recorded before the kernel changes, so that a daemon that dies from here on leaves a start
    // that knows which routes may be in the kernel besides the LKG's.
    if (auto recorded = record.write(record.to_record(left, routes)); !recorded) {
        const std::string why = system_text_of_write_error(recorded.error().message, record.path());
        return tl::unexpected(RouteError::lkg(fmt::format("Failed to record the routes being deployed: {}", why)));
    }
    // The routes of the earlier intent that are still not taken out stay recorded however this
    // deploy ends; this deploy's own stay recorded when it fails and cannot put the previous list
    // back whole.
    const std::vector<StaticRoute> still_left = record.beyond(left, routes);

    auto previous_read = read_routes_lkg(lkg_path);
    if (!previous_read && !previous_read.error().not_found) {
        log::warn(kLogRoutes, "Routes LKG is unreadable, no previous routes to put back: {}", previous_read.error().text);
    }
    const auto previous = std::move(previous_read).value_or(std::vector<StaticRoute>{});
    // The changes: a delete for each previous route, an add for each new one.
    const utils::Deadline forward = budget.forward(previous.size() + routes.size());
    std::vector<StaticRoute> added;
    added.reserve(routes.size());
    std::optional<StaticRoute> uncertain;
    const auto put_back_and_fail = [&](RouteError err) -> tl::expected<std::string, RouteError> {
        if (put_back_previous_routes(ops, previous, added, uncertain, budget)) {
            record.keep(left.entries);
        } else {
            log::warn(kLogRoutes, "{} kept for the next start: the previous static routes are not all back", record.path());
        }
        return tl::unexpected(std::move(err));
    };

    for (const auto& r : previous) {
        if (forward.passed()) return put_back_and_fail(RouteError::out_of_time(out_of_time_text(forward)));
        if (auto deleted = ops.delete_route(r, forward.command_limit()); !deleted) {
            log::warn(kLogRoutes, "Failed to delete old route {} via {}: {}", r.network, r.gateway,
                      display_route_error(deleted.error()));
        }
    }
    for (const auto& r : routes) {
        if (forward.passed()) return put_back_and_fail(RouteError::out_of_time(out_of_time_text(forward)));
        auto result = ops.add_route(r, forward.command_limit());
        if (!result) {
            // A command ended by its time limit, or killed by a stop, may have done its work first.
            const auto& cause = result.error().source;
            if (cause.kind == utils::CommandError::Kind::Timeout ||
                (cause.kind == utils::CommandError::Kind::NonZero && cause.code == -1)) {
                uncertain = r;
            }
            return put_back_and_fail(std::move(result.error()));
        }
        added.push_back(r);
    }

    // A list that cannot be saved is not kept either: a restart would restore the previous list
    // and a later deploy would start from it.
    if (auto saved = utils::write_atomic(lkg_path, write_routes_lkg_text(routes)); !saved) {
        return put_back_and_fail(RouteError::lkg(system_text_of_write_error(saved.error().message, lkg_path)));
    }
    log::info(kLogRoutes, "Static routes LKG saved to {}", lkg_path);
    record.keep(still_left);
    return std::string("Deploy routes done");
}

tl::expected<void, LkgReadError> restore_routes(RouteOps& ops, const std::string& lkg_path,
                                                const utils::CommandBudget& budget) {
    auto routes = read_routes_lkg(lkg_path);
    if (!routes) return tl::unexpected(std::move(routes.error()));
    if (routes->empty()) {
        log::info(kLogRoutes, "No static routes to restore from LKG");
        return {};
    }
    // The file may predate today's checks; nothing unchecked reaches /sbin/route.
    if (auto problems = validate_routes(*routes)) return tl::unexpected(LkgReadError{false, std::move(*problems)});
    // A delete and an add for each route.
    const utils::Deadline deadline = budget.put_back(2 * routes->size());
    for (const auto& r : *routes) {
        if (deadline.passed()) return tl::unexpected(LkgReadError{false, restore_out_of_time_text(deadline)});
        if (auto deleted = ops.delete_route(r, deadline.command_limit()); !deleted) {
            log::warn(kLogRoutes, "Failed to delete existing route {} via {} before LKG restore: {}", r.network,
                      r.gateway, display_route_error(deleted.error()));
        }
        if (deadline.passed()) return tl::unexpected(LkgReadError{false, restore_out_of_time_text(deadline)});
        if (auto added = ops.add_route(r, deadline.command_limit()); !added) {
            return tl::unexpected(LkgReadError{false, display_route_error(added.error())});
        }
    }
    log::info(kLogRoutes, "Restored {} static routes from LKG", routes->size());
    return {};
}

Result<std::optional<std::string>> init_routes(RouteOps& ops, const std::string& lkg_path,
                                               const std::string& route_program, const utils::CommandBudget& budget) {
    struct stat st {};
    // Whatever keeps the program from being examined (missing, a path through a non-directory,
    // a link loop) means there is no route program to run.
    if (::stat(route_program.c_str(), &st) != 0) return fail(fmt::format("Route binary not found at {}", route_program));
    if ((st.st_mode & 0111) == 0) return fail(fmt::format("Route binary is not executable: {}", route_program));

    // A deploy that did not end cleanly: its routes that the LKG does not hold go first. The
    // record stays for the next start while some cannot be taken out.
    const RouteRecord record(kRouteRecord, lkg_path);
    const RouteRecord::Left left = clear_left_intent(ops, record, lkg_path, budget);
    record.remove_if_cleared(left);
    const std::optional<std::string>& uncleared = left.error;
    auto restored = restore_routes(ops, lkg_path, budget);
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
