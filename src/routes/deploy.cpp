#include "routes/deploy.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "json/ipv4.hpp"
#include "json/pull.hpp"
#include "json/write.hpp"
#include "routes/found.hpp"
#include "routes/intent.hpp"
#include "routes/records_json.hpp"
#include "routes/validate.hpp"
#include "service/intent.hpp"
#include "service/restore.hpp"
#include "utils/deadline.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"
#include "utils/problems.hpp"
#include "utils/secret_text.hpp"
#include "utils/text.hpp"

namespace zelkor::routes {

std::string write_routes_lkg_text(const std::vector<StaticRoute>& routes) {
    return json::write_pretty(json::write_value(routes));
}

namespace {

tl::expected<std::string, LkgReadError> read_route_file(const std::string& path) {
    auto text = utils::read_text_file_if_present(path);
    if (!text) return tl::unexpected(LkgReadError{false, fmt::format("Failed to read {}: {}", path, text.error().message)});
    if (!*text) return tl::unexpected(LkgReadError{true, errno_text(ENOENT)});
    return std::move(**text);
}

}  // namespace

tl::expected<std::vector<StaticRoute>, LkgReadError> read_routes_lkg(const std::string& path) {
    auto text = read_route_file(path);
    if (!text) return tl::unexpected(std::move(text.error()));
    // Read as strictly as the daemon writes it: a repeated key or anything after the array is
    // refused, not silently resolved.
    auto routes = json::read_text<std::vector<StaticRoute>>(*text);
    // The file may predate today's checks, or have been edited by hand: nothing unchecked from it
    // reaches /sbin/route, neither an add nor a delete.
    std::optional<std::string> refused;
    if (!routes) {
        refused = std::move(routes.error());
    } else {
        refused = validate_routes(*routes);
    }
    if (!refused) return std::move(*routes);
    // Refused text is damage like any other: moved aside, it stays unknown (its mark) at every
    // later read until a deploy saves a list again, and the status names it.
    (void)utils::move_aside(path, *refused);
    return tl::unexpected(LkgReadError{false, std::move(*refused)});
}

namespace {

// The routes of a record, checked as the LKG's are, the gateways they replaced included: nothing
// unchecked from a file reaches /sbin/route.
tl::expected<std::vector<IntentRoute>, std::string> read_route_record(const std::string& path) {
    auto text = read_route_file(path);
    // Gone since it was looked at, or moved aside by its reader as unusable: nothing recorded.
    if (!text && text.error().not_found) return std::vector<IntentRoute>{};
    if (!text) return tl::unexpected(fmt::format("{}: {}", path, text.error().text));
    auto routes = read_route_intent_text(*text);
    if (!routes) return tl::unexpected(fmt::format("{}: {}", path, routes.error()));
    std::vector<StaticRoute> checked;
    for (const auto& r : *routes) {
        checked.push_back(r.route());
        if (r.replaced_gateway) checked.push_back({r.network, *r.replaced_gateway});
    }
    if (auto problems = validate_routes(checked)) return tl::unexpected(fmt::format("{}: {}", path, *problems));
    return std::move(*routes);
}

// The routes a deploy is putting into the kernel, written as the LKG is.
using RouteRecord = service::IntentRecord<IntentRoute>;
constexpr RouteRecord::Form kRouteRecord{
    .log_target = kLogRoutes,
    .file_name = "routes-intent.json",
    .mode = std::nullopt,
    .same = [](const IntentRoute& a, const IntentRoute& b) { return a.route() == b.route(); },
    .write_text = write_route_intent_text,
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

// Deletes the routes of a left record that the LKG does not hold, and points those it changed
// back at the gateways they had; a route the kernel does not have counts as deleted.
RouteRecord::Left clear_left_intent(RouteOps& ops, const RouteRecord& record, const std::string& lkg_path,
                                    const utils::CommandBudget& budget) {
    const auto lkg_routes = [&]() -> tl::expected<std::vector<IntentRoute>, std::string> {
        auto read = read_routes_lkg(lkg_path);
        if (read) return added_routes(*read);
        if (read.error().not_found) return std::vector<IntentRoute>{};
        return tl::unexpected(fmt::format("{}: {}", lkg_path, read.error().text));
    };
    const auto take_out = [&](const IntentRoute& e, std::chrono::nanoseconds limit) {
        return take_back_left(ops, e, limit);
    };
    return record.clear_left(lkg_routes, take_out, budget);
}

// "Deploy routes done", naming the routes the table held already for networks of the deploy:
// those that were as wanted, and those pointed from the gateway they had at the wanted one (the
// first few of each whole, the rest counted).
std::string deploy_done_text(const std::vector<StaticRoute>& in_place, const std::vector<IntentRoute>& replaced) {
    std::string text = "Deploy routes done";
    const auto name_all = [&](std::string_view what, std::size_t count, const auto& name) {
        if (count == 0) return;
        text += fmt::format("; {}: ", what);
        const std::size_t shown = std::min(count, utils::kShownProblemsMax);
        for (std::size_t i = 0; i < shown; ++i) text += (i == 0 ? "" : ", ") + name(i);
        if (count > shown) text += fmt::format(", and {} more", count - shown);
    };
    name_all("in the table already", in_place.size(),
             [&](std::size_t i) { return fmt::format("{} via {}", in_place[i].network, in_place[i].gateway); });
    name_all("replaced in the table", replaced.size(), [&](std::size_t i) {
        return fmt::format("{} via {} (now via {})", replaced[i].network, *replaced[i].replaced_gateway,
                           replaced[i].gateway);
    });
    return text;
}

// Whether no LKG tells that the LKG was lost (moved aside at an earlier start, removed), for the
// found record beside it: the record is saved before its LKG, and a deploy or start settles it
// against the LKG, so a found record stands beside no LKG of its own right only while the deploy
// that saved it has its record left (`left`).
bool lkg_lost(const RouteRecord::Left& left) { return !left.found; }

}  // namespace

std::string routes_intent_path(const std::string& lkg_path) { return RouteRecord(kRouteRecord, lkg_path).path(); }

tl::expected<std::string, RouteError> deploy_routes(RouteOps& ops, const std::string& lkg_path,
                                                    const std::vector<StaticRoute>& routes) {
    return deploy_routes(ops, lkg_path, routes, utils::CommandBudget());
}

namespace {

// One deploy, step by step: each member function below is one step, run in the order
// deploy_routes calls them.
class RoutesDeployment {
public:
    RoutesDeployment(RouteOps& ops, const std::string& lkg_path, const std::vector<StaticRoute>& routes,
                     const utils::CommandBudget& budget)
        : ops_(ops), lkg_path_(lkg_path), found_(lkg_path), routes_(routes), budget_(budget),
          record_(kRouteRecord, lkg_path) {}

    // What an earlier deploy could not undo is taken out first; what still stays is carried in
    // this deploy's intent, so it is never forgotten.
    void clear_left() {
        left_ = clear_left_intent(ops_, record_, lkg_path_, budget_);
        // The routes of the earlier intent that are still not taken out stay recorded however
        // this deploy ends; this deploy's own stay recorded when it fails and cannot put the
        // previous list back whole.
        still_left_ = record_.beyond(left_, added_routes(routes_));
    }

    // The previous list is the LKG's; one that cannot be read counts as none.
    void read_previous() {
        // An LKG moved aside (by this read or at an earlier start) is unknown, not absent.
        const utils::AsideWatch watch;
        auto previous_read = read_routes_lkg(lkg_path_);
        if (!previous_read && !previous_read.error().not_found) {
            log::warn(kLogRoutes, "Routes LKG is unreadable, no previous routes to put back: {}",
                      previous_read.error().text);
        }
        previous_known_ = previous_read || (previous_read.error().not_found && !watch.at(lkg_path_) && !lkg_lost(left_));
        previous_ = std::move(previous_read).value_or(std::vector<StaticRoute>{});
    }

    // What was in the table before the daemon routed the networks of the previous list, with what
    // the earlier deploy found, saved before anything changes: a record that cannot be read or
    // saved refuses the deploy.
    tl::expected<void, RouteError> read_found() {
        if (auto read = found_.read(previous_known_ ? &previous_ : nullptr, left_.held); !read) {
            return tl::unexpected(RouteError::lkg(std::move(read.error())));
        }
        return {};
    }

    // One listing, before anything changes, tells which routes of the table are the daemon's to
    // change: a table it cannot read leaves everything as it is.
    tl::expected<void, RouteError> list_table() {
        const utils::Deadline listing = budget_.forward(1);
        // Of a full table, the networks the deploy has to do with: the request's, the previous
        // list's, an earlier deploy's and the found record's.
        RouteNetworks networks;
        for (const auto& r : previous_) networks.insert(r.network);
        for (const auto& e : left_.entries) networks.insert(e.network);
        for (const auto& r : routes_) networks.insert(r.network);
        for (const auto& r : found_.routes()) networks.insert(r.network);
        auto table = ops_.list_routes_of(networks, listing.command_limit());
        if (!table) return tl::unexpected(std::move(table.error()));
        table_ = std::move(*table);
        return {};
    }

    // What each route of the request takes, from the table as listed. A route of the previous
    // list is the daemon's own (it is deleted and added again), unless the table held it before
    // the daemon did (the found record): that one stays as it is. One an earlier deploy left is
    // the daemon's too, and stays recorded as that deploy's. Any other route the table holds for a
    // wanted network was there before the deploy (an unreadable LKG, a route added by hand):
    // through the wanted gateway it is in place as it is, recorded as found and never taken out;
    // through another gateway it is pointed at the wanted one, recorded with the gateway it had,
    // so that whatever ends the deploy puts that gateway back. A route there through no gateway
    // (an interface) is not the daemon's to change: the request is refused before anything
    // changes. A network of the found record that the request drops is handed back: routed
    // through the paths found again, and no longer through the previous list's.
    tl::expected<void, RouteError> plan() {
        {
            // Any network the previous list, an earlier deploy's record or this request routes may
            // be one of an unknown record's.
            std::unordered_set<std::string> networks;
            for (const auto& r : previous_) networks.insert(r.network);
            for (const auto& e : left_.entries) networks.insert(e.network);
            for (const auto& r : routes_) networks.insert(r.network);
            found_.take_unknown_from(table_, networks);
        }
        listed_.emplace(table_);
        const TablePaths& table = *listed_;
        const RouteKeys previous(previous_);
        const RouteKeys wanted_routes(routes_);
        RouteKeys left_added;
        for (const auto& e : left_.entries) {
            if (!e.found) left_added.insert(e.route());
        }
        RouteKeys seen;
        std::unordered_set<std::string> networks;
        RouteRecord::Entries wanted;
        for (const StaticRoute& r : routes_) {
            if (!seen.insert(r)) continue;  // the same route twice is one route
            const bool first_of_network = networks.insert(r.network).second;
            RouteStep step{r, found_.in_place(r, table, previous), found_.found_now(r), {}};
            if (step.in_place && previous.holds(r)) done_.left_alone.insert(r);
            const bool left_by_earlier = left_added.holds(r);
            for (const auto& gateway : table.of(r.network)) {
                const StaticRoute held{r.network, gateway};
                if (!first_of_network || previous.holds(held) || wanted_routes.holds(held)) continue;
                const bool through_gateway = json::Ipv4Address::parse(held.gateway).has_value();
                if (!through_gateway && step.in_place) continue;
                if (!through_gateway) {
                    return tl::unexpected(RouteError::invalid(fmt::format(
                        "Failed to add route {} via {}: the table holds a route for {} with {}", r.network, r.gateway,
                        r.network,
                        held.gateway.empty() ? std::string("no gateway")
                                            : fmt::format("the gateway {}", utils::shown_value(held.gateway)))));
                }
                step.others.push_back(held.gateway);
            }
            wanted.push_back({r.network, r.gateway, std::nullopt, step.in_place && !left_by_earlier});
            steps_.push_back(std::move(step));
        }
        intent_ = record_.to_record(left_, wanted);
        for (const auto& step : steps_) {
            for (const auto& gateway : step.others) note_replaced(step.route, gateway);
        }
        // The networks of the found record that the request drops go back to the paths found
        // first; the intent records each of the daemon's paths there with what was found.
        auto owed = found_.hand_backs(networks, table, previous_known_ ? &previous_ : nullptr);
        hand_backs_ = std::move(owed.networks);
        intent_.insert(intent_.end(), owed.recorded.begin(), owed.recorded.end());
        for (const auto& r : owed.left_to_them) done_.left_alone.insert(r);
        // What stays found once the deploy is through.
        std::vector<StaticRoute> found_in_place;
        std::vector<StaticRoute> replaced;
        for (std::size_t i = 0; i < wanted.size(); ++i) {
            if (wanted[i].found && steps_[i].named) found_in_place.push_back(wanted[i].route());
        }
        for (const auto& step : steps_) {
            for (const auto& gateway : step.others) replaced.push_back({step.route.network, gateway});
        }
        found_.keep(networks, found_in_place, replaced);
        // The changes: a delete for each previous route, a command for each new one, one more
        // for each route it replaces, and those of the hand-backs.
        std::size_t replacing = 0;
        // A route routed through beside others may take a listing and a change after its add.
        for (const auto& step : steps_) replacing += step.others.size() + (step.others.empty() ? 0 : 2);
        for (const auto& h : hand_backs_) replacing += 3 * h.through.size() + h.drop.size();
        forward_ = budget_.forward(previous_.size() + routes_.size() + replacing);
        done_.added.reserve(routes_.size());
        return {};
    }

    // Recorded before the kernel changes, so that a daemon that dies from here on leaves a start
    // that knows which routes may be in the kernel besides the LKG's, and which were there before.
    tl::expected<void, RouteError> record_intent() const {
        if (auto recorded = record_.write(intent_); !recorded) {
            const std::string why = system_text_of_write_error(recorded.error().message, record_.path());
            return tl::unexpected(RouteError::lkg(fmt::format("Failed to record the routes being deployed: {}", why)));
        }
        return {};
    }

    // The networks handed back go first, each in one go (never without a route); then the other
    // previous routes. A previous route that cannot be deleted is logged and left.
    tl::expected<void, RouteError> delete_previous() {
        for (const auto& h : hand_backs_) {
            done_.handed_back.push_back(h);
            if (auto back = leave_paths(ops_, h.network, h.through, h.drop, *forward_, out_of_time_text, nullptr,
                                        &*listed_);
                !back) {
                return back;
            }
            log::info(kLogRoutes, "Network {} is no longer deployed: routed via {} as the table held it before",
                      h.network, fmt::join(h.found, ", "));
        }
        for (const auto& r : previous_) {
            if (done_.left_alone.holds(r)) continue;
            if (forward_->passed()) return tl::unexpected(RouteError::out_of_time(out_of_time_text(*forward_)));
            if (auto deleted = ops_.delete_route(r, forward_->command_limit()); !deleted) {
                log::warn(kLogRoutes, "Failed to delete old route {} via {}: {}", r.network, r.gateway,
                          display_route_error(deleted.error()));
            }
        }
        return {};
    }

    // The first step that fails ends the changes.
    tl::expected<void, RouteError> change_table() {
        for (const auto& step : steps_) {
            if (forward_->passed()) return tl::unexpected(RouteError::out_of_time(out_of_time_text(*forward_)));
            const auto changed = step.in_place ? keep_in_place(step) : step.others.empty() ? add(step.route) : replace(step);
            if (!changed) return changed;
        }
        return {};
    }

    // What was found is saved before the LKG that routes it: a start that finds this record beside
    // the previous LKG (the daemon died before the LKG was saved) drops what the previous LKG does
    // not route, and takes back what it dropped from the intent. One that cannot be saved fails
    // the deploy.
    tl::expected<void, RouteError> save_found() {
        if (auto saved = found_.save(); !saved) return tl::unexpected(RouteError::lkg(std::move(saved.error())));
        return {};
    }

    // A list that cannot be saved is not kept either: a restart would restore the previous list
    // and a later deploy would start from it.
    tl::expected<void, RouteError> save_lkg() const {
        // The file is the daemon's own: an empty directory in its place, which holds nothing of
        // anybody's, would refuse every save for good.
        struct stat lkg_st {};
        if (::lstat(lkg_path_.c_str(), &lkg_st) == 0 && S_ISDIR(lkg_st.st_mode) && ::rmdir(lkg_path_.c_str()) == 0) {
            log::warn(kLogRoutes, "Removed the empty directory at the routes LKG {}", lkg_path_);
        }
        if (auto saved = utils::write_atomic(lkg_path_, write_routes_lkg_text(routes_)); !saved) {
            return tl::unexpected(RouteError::lkg(system_text_of_write_error(saved.error().message, lkg_path_)));
        }
        log::info(kLogRoutes, "Static routes LKG saved to {}", lkg_path_);
        // A good list stands again: one moved aside at an earlier start is no longer unknown.
        if (auto settled = utils::settle_moved_aside(lkg_path_); !settled) {
            log::warn(kLogRoutes, "{}", settled.error().message);
        }
        return {};
    }

    std::string finish() const {
        found_.settle();
        record_.keep(still_left_);
        return deploy_done_text(named_in_place(), done_.replaced);
    }

    // The table and the found record go back to what they were with the previous routes; when
    // they cannot, the intent stays, from which the next deploy or start takes back what the
    // previous LKG routes.
    RouteError put_back_and_fail(RouteError err) const {
        if (found_.put_back(ops_, previous_, done_, budget_)) {
            record_.keep(left_.entries);
        } else {
            log::warn(kLogRoutes, "{} kept for the next start: the previous static routes are not all back",
                      record_.path());
        }
        return err;
    }

private:
    struct RouteStep {
        StaticRoute route;
        bool in_place = false;  // the table holds it already, and not as a previous route of the daemon's
        bool named = false;     // in place and found by this deploy (not the found record's)
        // The gateways of the network's other routes in the table, which this route replaces.
        std::vector<std::string> others;
    };

    // The routes this deploy found in place, for its reply.
    std::vector<StaticRoute> named_in_place() const {
        std::vector<StaticRoute> out;
        for (const auto& step : steps_) {
            if (step.in_place && step.named) out.push_back(step.route);
        }
        return out;
    }

    // The record says `route` replaces the table's route through `gateway`.
    void note_replaced(const StaticRoute& route, const std::string& gateway) {
        const auto entry = std::find_if(intent_.begin(), intent_.end(), [&](const IntentRoute& e) {
            return e.route() == route && !e.replaced_gateway;
        });
        if (entry != intent_.end()) {
            entry->replaced_gateway = gateway;
            return;
        }
        const auto any = std::find_if(intent_.begin(), intent_.end(),
                                      [&](const IntentRoute& e) { return e.route() == route; });
        IntentRoute more = any != intent_.end() ? *any : IntentRoute{route.network, route.gateway, std::nullopt, false};
        more.replaced_gateway = gateway;
        intent_.push_back(std::move(more));
    }

    tl::expected<void, RouteError> keep_in_place(const RouteStep& step) {
        if (step.named) {
            log::info(kLogRoutes, "Route {} via {} is in the table already", step.route.network, step.route.gateway);
        }
        done_.in_place.push_back(step.route);
        return take_out_others(step);
    }

    tl::expected<void, RouteError> add(const StaticRoute& r) {
        auto result = ops_.add_route(r, forward_->command_limit());
        if (result) {
            done_.added.push_back(r);
            return {};
        }
        note_uncertain(r, result.error());
        return tl::unexpected(std::move(result.error()));
    }

    // The wanted route in place of the table's others for its network: added beside them and
    // then each of them deleted (a multipath kernel), or the one there pointed at it.
    tl::expected<void, RouteError> replace(const RouteStep& step) {
        const StaticRoute& r = step.route;
        for (const auto& other : step.others) done_.replaced.push_back({r.network, r.gateway, other, false});
        std::vector<std::string> added;
        auto left =
            leave_paths(ops_, r.network, {r.gateway}, step.others, *forward_, out_of_time_text, &added, &*listed_);
        if (!added.empty()) done_.added.push_back(r);
        if (!left) {
            note_uncertain(r, left.error());
            return left;
        }
        log_replaced(step);
        return {};
    }

    // The network's paths through other gateways go, one by one; one gone already is fine.
    tl::expected<void, RouteError> take_out_others(const RouteStep& step) {
        const StaticRoute& r = step.route;
        for (const auto& other : step.others) done_.replaced.push_back({r.network, r.gateway, other, false});
        if (auto left = leave_paths(ops_, r.network, {}, step.others, *forward_, out_of_time_text); !left) return left;
        log_replaced(step);
        return {};
    }

    static void log_replaced(const RouteStep& step) {
        for (const auto& other : step.others) {
            log::warn(kLogRoutes, "Route {} in the table led via {}, now via {}", step.route.network, other,
                      step.route.gateway);
        }
    }

    // A command ended by its time limit or its output bound, or killed by a stop, may have done its
    // work first.
    void note_uncertain(const StaticRoute& r, const RouteError& err) {
        if (err.kind == RouteError::Kind::Add && utils::cut_short(err.source)) done_.uncertain = r;
    }

    RouteOps& ops_;
    const std::string& lkg_path_;
    FoundRoutes found_;
    const std::vector<StaticRoute>& routes_;
    const utils::CommandBudget& budget_;
    const RouteRecord record_;
    RouteRecord::Left left_;
    RouteRecord::Entries intent_;
    RouteRecord::Entries still_left_;
    std::vector<StaticRoute> previous_;
    bool previous_known_ = false;
    std::vector<HandBack> hand_backs_;
    RouteTable table_;
    std::optional<TablePaths> listed_;  // table_ by network
    std::vector<RouteStep> steps_;
    std::optional<utils::Deadline> forward_;
    TableChanges done_;
};

}  // namespace

tl::expected<std::string, RouteError> deploy_routes(RouteOps& ops, const std::string& lkg_path,
                                                    const std::vector<StaticRoute>& routes,
                                                    const utils::CommandBudget& budget) {
    if (auto problems = validate_routes(routes)) return tl::unexpected(RouteError::invalid(std::move(*problems)));
    RoutesDeployment deploy(ops, lkg_path, routes, budget);
    deploy.clear_left();
    deploy.read_previous();
    if (auto found = deploy.read_found(); !found) return tl::unexpected(std::move(found.error()));
    if (auto listed = deploy.list_table(); !listed) return tl::unexpected(std::move(listed.error()));
    if (auto planned = deploy.plan(); !planned) return tl::unexpected(std::move(planned.error()));
    if (auto recorded = deploy.record_intent(); !recorded) return tl::unexpected(std::move(recorded.error()));
    if (auto deleted = deploy.delete_previous(); !deleted) {
        return tl::unexpected(deploy.put_back_and_fail(std::move(deleted.error())));
    }
    if (auto changed = deploy.change_table(); !changed) {
        return tl::unexpected(deploy.put_back_and_fail(std::move(changed.error())));
    }
    if (auto found = deploy.save_found(); !found) {
        return tl::unexpected(deploy.put_back_and_fail(std::move(found.error())));
    }
    if (auto saved = deploy.save_lkg(); !saved) return tl::unexpected(deploy.put_back_and_fail(std::move(saved.error())));
    return deploy.finish();
}

namespace {

// The networks of `routes`: what a restore reads of the table.
RouteNetworks networks_of(const std::vector<StaticRoute>& routes) {
    RouteNetworks networks;
    for (const auto& r : routes) networks.insert(r.network);
    return networks;
}

// restore_routes from the found record settled with `held`, the found routes of a left intent
// that the LKG holds; `found_recorded` tells whether that record could be read and saved.
tl::expected<void, LkgReadError> restore_from_lkg(RouteOps& ops, const std::string& lkg_path,
                                                  const utils::CommandBudget& budget, const RouteRecord::Left& left,
                                                  bool& found_recorded) {
    const RouteRecord::Entries& held = left.held;
    const utils::AsideWatch watch;
    auto routes = read_routes_lkg(lkg_path);
    // The found record follows the LKG beside it; one that cannot be read, or was moved aside
    // (now or at an earlier start), leaves the record as it is.
    const std::vector<StaticRoute> none;
    const bool lkg_absent = !routes && routes.error().not_found && !watch.at(lkg_path) && !lkg_lost(left);
    const std::vector<StaticRoute>* lkg = routes ? &*routes : lkg_absent ? &none : nullptr;
    auto found = settle_found_routes(lkg_path, lkg, held);
    found_recorded = found && !found->unknown;
    if (!routes) return tl::unexpected(std::move(routes.error()));
    if (!found) return tl::unexpected(LkgReadError{false, std::move(found.error())});
    if (found->unknown) {
        // Which routes of the table were there before the daemon routed their networks is unknown:
        // a network the table routes is left as it is, only one it does not route gets the LKG's
        // route. A table that cannot be listed is left whole.
        const std::string text = found_moved_aside_text(*found->unknown);
        auto listed = ops.list_routes_of(networks_of(*routes), budget.put_back(1).command_limit());
        if (!listed) {
            log::warn(kLogRoutes, "{}", display_route_error(listed.error()));
            return tl::unexpected(LkgReadError{false, text});
        }
        const std::vector<StaticRoute> missing = routes_of_unrouted_networks(*routes, TablePaths(*listed));
        const utils::Deadline deadline = budget.put_back(missing.size());
        for (const auto& r : missing) {
            if (deadline.passed()) return tl::unexpected(LkgReadError{false, restore_out_of_time_text(deadline)});
            if (auto added = ops.add_route(r, deadline.command_limit()); !added) {
                return tl::unexpected(LkgReadError{false, display_route_error(added.error())});
            }
        }
        return tl::unexpected(LkgReadError{false, text});
    }
    if (routes->empty()) {
        log::info(kLogRoutes, "No static routes to restore from LKG");
        return {};
    }
    // The routes the table holds for the LKG's networks through other gateways, which the LKG's
    // replace (a multipath kernel would keep them beside it). A table that cannot be listed
    // leaves them unknown: the LKG's routes are put back as they are.
    auto listed = ops.list_routes_of(networks_of(*routes), budget.put_back(1).command_limit());
    if (!listed) log::warn(kLogRoutes, "{}", display_route_error(listed.error()));
    const TablePaths table(listed ? *listed : RouteTable{});
    const RestorePlan plan = plan_restore(*routes, table, found->routes);
    if (plan.found.size() != found->routes.size()) {
        const std::string path = routes_found_path(lkg_path);
        if (auto saved = write_found_routes(path, plan.found); !saved) {
            return tl::unexpected(LkgReadError{false, found_not_recorded_text(saved.error(), path)});
        }
    }
    // A delete and an add for each route, and a delete for each path it replaces.
    std::size_t commands = 0;
    for (const auto& step : plan.steps) {
        commands += (step.in_place ? 0 : 2) + step.others.size() + (step.in_place || step.others.empty() ? 0 : 2);
    }
    const utils::Deadline deadline = budget.put_back(commands);
    const auto out_of_time = [&] { return tl::unexpected(LkgReadError{false, restore_out_of_time_text(deadline)}); };
    for (const auto& step : plan.steps) {
        const StaticRoute& r = step.route;
        // The LKG's route, deleted first and added again, unless it was found there.
        std::vector<std::string> through;
        if (step.in_place) {
            log::info(kLogRoutes, "Route {} via {} was in the table before it was deployed: left as it is", r.network,
                      r.gateway);
        } else {
            if (deadline.passed()) return out_of_time();
            if (auto deleted = ops.delete_route(r, deadline.command_limit()); !deleted) {
                log::warn(kLogRoutes, "Failed to delete existing route {} via {} before LKG restore: {}", r.network,
                          r.gateway, display_route_error(deleted.error()));
            }
            through.push_back(r.gateway);
        }
        if (step.others.empty()) {
            if (through.empty()) continue;
            if (deadline.passed()) return out_of_time();
            if (auto added = ops.add_route(r, deadline.command_limit()); !added) {
                return tl::unexpected(LkgReadError{false, display_route_error(added.error())});
            }
            continue;
        }
        if (auto left = leave_paths(ops, r.network, through, step.others, deadline, restore_out_of_time_text, nullptr,
                                    listed ? &table : nullptr);
            !left) {
            return tl::unexpected(LkgReadError{false, display_route_error(left.error())});
        }
        log::warn(kLogRoutes, "Route {} in the table led via {}, now via {}", r.network, step.others.front(),
                  r.gateway);
    }
    log::info(kLogRoutes, "Restored {} static routes from LKG", routes->size());
    return {};
}

}  // namespace

tl::expected<void, LkgReadError> restore_routes(RouteOps& ops, const std::string& lkg_path,
                                                const utils::CommandBudget& budget) {
    bool found_recorded = false;
    return restore_from_lkg(ops, lkg_path, budget, RouteRecord::Left{}, found_recorded);
}

Result<std::optional<std::string>> init_routes(RouteOps& ops, const std::string& lkg_path,
                                               const std::string& route_program, const utils::CommandBudget& budget) {
    struct stat st {};
    // Whatever keeps the program from being examined (missing, a path through a non-directory,
    // a link loop) means there is no route program to run.
    if (::stat(route_program.c_str(), &st) != 0) return fail(fmt::format("Route binary not found at {}", route_program));
    if ((st.st_mode & 0111) == 0) return fail(fmt::format("Route binary is not executable: {}", route_program));

    // Whichever read meets a damaged LKG first moves it aside; either is told.
    const utils::AsideWatch watch;
    // A deploy that did not end cleanly: its routes that the LKG does not hold go first. The
    // record stays for the next start while some cannot be taken out, or while what it found of
    // the LKG's routes is not in the found record.
    const RouteRecord record(kRouteRecord, lkg_path);
    const RouteRecord::Left left = clear_left_intent(ops, record, lkg_path, budget);
    const std::optional<std::string>& uncleared = left.error;
    bool found_recorded = false;
    auto restored = restore_from_lkg(ops, lkg_path, budget, left, found_recorded);
    if (found_recorded) record.remove_if_cleared(left);
    if (restored) return uncleared;
    const auto moved = watch.at(lkg_path);
    const auto found_moved = watch.at(routes_found_path(lkg_path));
    if (restored.error().not_found && !moved && !found_moved) {
        log::info(kLogRoutes, "No LKG routes file found, skipping restoration");
        return uncleared;
    }
    // The routes in the table are left as they are. Each record that could not be used is named:
    // the LKG first, then the found record.
    const std::string found_text = found_moved ? found_moved_aside_text(*found_moved) : std::string();
    std::string text;
    if (moved) {
        text = service::lkg_moved_aside(*moved);
    } else if (!found_moved || (!restored.error().not_found && restored.error().text != found_text)) {
        text = fmt::format("Failed to restore static routes: {}", restored.error().text);
    }
    if (found_moved) text += (text.empty() ? "" : "; ") + found_text;
    log::error(kLogRoutes, "{}", text);
    if (uncleared) text += "; " + *uncleared;
    return std::optional<std::string>(std::move(text));
}

}  // namespace zelkor::routes
