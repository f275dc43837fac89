#pragma once
// The routes the table held for a network before the daemon first routed it (the found record):
// a path the deploy found as it wanted it ("in the table already"), or one it replaced by its own
// ("replaced in the table"). They stay the host's: once the LKG no longer routes the network, a
// deploy leaves a found path as it is and routes the network through the replaced ones again.
// The record lives beside the LKG file (routes_found_path) and holds the routes of the LKG's
// networks only; its form is the LKG's.
// This is the one place that decides what is found and what is the daemon's own, and so what the
// table is owed: by a deploy that drops a network (the hand-backs), after a failed deploy (the
// put-back), by a start after a deploy that did not end, and by a start's restore.

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <tl/expected.hpp>

#include "routes/intent.hpp"
#include "routes/ops.hpp"
#include "routes/records.hpp"
#include "routes/table.hpp"
#include "utils/deadline.hpp"
#include "utils/error.hpp"
#include "utils/fs.hpp"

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

// Records `routes` (write_atomic); an empty list removes the record, as `removal` says.
Status write_found_routes(const std::string& path, const std::vector<StaticRoute>& routes,
                          utils::Removal removal = utils::Removal::Settles);
// A record saved over one that was unknown: the mark of its earlier move aside goes (a warning
// when it cannot).
void settle_found_record(const std::string& path);

// The system's text of a failed atomic write, without the step and path the writer puts before
// it ("write {}.tmp: ", "create {}.tmp: ", "rename {}.tmp -> {}: ").
std::string system_text_of_write_error(const std::string& message, const std::string& path);

// "Failed to record the routes found in the table in {path}: {why}", of a failed save.
std::string found_not_recorded_text(const Error& error, const std::string& path);

// The status of a found record moved aside, until a deploy records the table's routes again.
std::string found_moved_aside_text(const utils::MovedAside& moved);

// What stood in the table for `networks` (as listed): where the found record is unknown, each of
// those routes may have been there before the daemon routed its network, so each counts as found.
std::vector<StaticRoute> table_routes_of(const RouteTable& table, const std::unordered_set<std::string>& networks);

// The found record as read: what it holds, or that it was moved aside (by this read or an earlier
// one), so that what it held is unknown.
struct FoundRecord {
    std::vector<StaticRoute> routes;
    std::optional<utils::MovedAside> unknown;
};

// The found record as a deploy or a restore starts from: the file's, with what a deploy that did
// not end found for routes the LKG holds (`held`, from its record: that LKG was saved, or they were
// its routes already), without the networks the LKG does not route (their routes were handed back
// before an LKG without them was saved). `lkg`: the LKG's routes, null when it is unknown (it
// cannot be read, or was moved aside), which leaves every network in. Saved when that changes it;
// the error says what could not be read or saved. A record moved aside is left as it is: a deploy
// settles it.
tl::expected<FoundRecord, std::string> settle_found_routes(const std::string& lkg_path,
                                                           const std::vector<StaticRoute>* lkg,
                                                           const std::vector<IntentRoute>& held);

// A network a deploy no longer routes that the table routed before the daemon did: it goes back
// to the paths found then.
struct HandBack {
    std::string network;
    std::vector<std::string> found;    // the gateways of the paths found
    std::vector<std::string> through;  // found paths the table does not list now: routed through again
    std::vector<std::string> drop;     // the previous list's paths that were not found: deleted
};

// What a deploy did to the table so far, besides deleting the previous routes.
struct TableChanges {
    std::vector<StaticRoute> added;  // this call's routes it added, in order
    // Routes of this call the table held for their networks through other gateways, changed to
    // this call's, each with the gateway it had (replaced_gateway), in order.
    std::vector<IntentRoute> replaced;
    std::vector<StaticRoute> in_place;  // routes of this call the table held already, untouched
    // A route whose add was cut by its time limit, which may or may not have been made.
    std::optional<StaticRoute> uncertain;
    // Routes of the previous list that are not deleted: found in place and wanted again, or of a
    // network handed back (the hand-back changes those itself).
    RouteKeys left_alone;
    std::vector<HandBack> handed_back;  // in order, each before it runs
};

// What a deploy owes the networks of the found record that it no longer routes.
struct HandBacks {
    std::vector<HandBack> networks;  // in the record's order
    // For the intent: each of the daemon's paths of such a network with each gateway found there
    // (replaced_gateway, none for the path itself, `found` when it was found), so that a start
    // after a kill either routes the network back or learns its found paths again.
    std::vector<IntentRoute> recorded;
    // The previous list's paths of those networks: the hand-back changes them, never the deletion
    // of the previous routes.
    std::vector<StaticRoute> left_to_them;
};

// What the table is owed for one route of a deploy that did not end (its intent record), taken
// back within `limit`: nothing for a route it found in place; a route that replaced the path
// through another gateway routes the network through that gateway again (and the deploy's path
// goes, unless it was found there too); any other route goes (one the kernel does not have counts
// as gone). The error text of a step that failed.
std::optional<std::string> take_back_left(RouteOps& ops, const IntentRoute& e, std::chrono::nanoseconds limit);

// What a start's restore does with each route of the LKG, from the table as listed (`table`,
// empty when it could not be) and the found record (`found`).
struct RestoreStep {
    const StaticRoute& route;
    bool in_place;  // found there before the daemon routed it, and there still: left as it is
    std::vector<std::string> others;  // the gateways of the network's other paths, which it replaces
};
struct RestorePlan {
    std::vector<RestoreStep> steps;  // one for each route of the LKG, in its order
    // The found record with the paths the LKG's routes replace: recorded before they go.
    std::vector<StaticRoute> found;
};
RestorePlan plan_restore(const std::vector<StaticRoute>& lkg, const TablePaths& table,
                         const std::vector<StaticRoute>& found);
// Where the found record is unknown, a start leaves each network the table (`table`) routes as it
// is: the LKG's routes it puts back are those of the networks the table does not route.
std::vector<StaticRoute> routes_of_unrouted_networks(const std::vector<StaticRoute>& lkg, const TablePaths& table);

// What the table held for the networks the daemon routes before it first routed them, as one
// deploy sees it: the one place that decides what is found (and so never deleted by the daemon)
// and what is the daemon's own. Read from the found record settled against the previous LKG;
// taken from the table where that record is unknown; grown with what the deploy finds in place and
// replaces; saved before the LKG, and put back as it was when the deploy fails.
class FoundRoutes {
public:
    explicit FoundRoutes(const std::string& lkg_path) : path_(routes_found_path(lkg_path)), lkg_path_(lkg_path) {}

    // The record settled against the previous list (`lkg`, null when unknown) and what an earlier
    // deploy's record found of it (`held`): an error when it cannot be read or saved.
    tl::expected<void, std::string> read(const std::vector<StaticRoute>* lkg, const std::vector<IntentRoute>& held) {
        auto found = settle_found_routes(lkg_path_, lkg, held);
        if (!found) return tl::unexpected(std::move(found.error()));
        unknown_ = found->unknown.has_value();
        set(std::move(found->routes));
        return {};
    }

    // A record moved aside leaves unknown which routes of `networks` were there before the daemon:
    // each that the table lists counts as found, so that none is deleted, and is recorded anew.
    void take_unknown_from(const RouteTable& table, const std::unordered_set<std::string>& networks) {
        if (unknown_) set(table_routes_of(table, networks));
    }

    const std::vector<StaticRoute>& routes() const { return before_; }
    bool holds(const StaticRoute& r) const { return keys_.holds(r); }
    const std::vector<std::string>& paths_of(const std::string& network) const { return paths_.of(network); }

    // Whether a wanted route is in place as it is, left untouched: the table holds it, and it is
    // not a route of the daemon's previous list (`previous`), unless the record found it.
    bool in_place(const StaticRoute& r, const TablePaths& table, const RouteKeys& previous) const {
        return table.holds(r) && (!previous.holds(r) || holds(r));
    }

    // Whether a route the table holds as wanted, found neither by the record nor as a previous
    // route of the daemon's, is found by this deploy. A network the record names was recorded whole
    // when the daemon first routed it: a route of it the record does not hold is the daemon's own
    // (one whose LKG is unknown). Where the record is unknown, every such route is found.
    bool found_now(const StaticRoute& r) const { return unknown_ || (!holds(r) && paths_of(r.network).empty()); }

    // The networks of the record that `wanted` (the request's networks) no longer names go back
    // to the paths found: those the table (`table`, as listed) does not list are routed through
    // again, and the daemon's paths there that were not found go. The daemon's paths are those of
    // `previous` (the previous list); where that is unknown (null), each the table lists that the
    // record does not hold: the record holds the network whole.
    HandBacks hand_backs(const std::unordered_set<std::string>& wanted, const TablePaths& table,
                         const std::vector<StaticRoute>* previous) const;

    // The record once the deploy is through: what it holds for `networks` (the request's), the
    // routes this deploy found in place (`found_in_place`) and the paths it replaces (`replaced`).
    void keep(const std::unordered_set<std::string>& networks, const std::vector<StaticRoute>& found_in_place,
              const std::vector<StaticRoute>& replaced) {
        for (const auto& r : before_) {
            if (networks.count(r.network) != 0) add(r);
        }
        for (const auto& r : found_in_place) add(r);
        for (const auto& r : replaced) add(r);
    }

    // Saved when it changed, or when it was unknown (an empty one then goes without settling it:
    // settle does, once the LKG is saved).
    tl::expected<void, std::string> save() {
        if (next_ == before_ && !unknown_) return {};
        const auto removal = unknown_ ? utils::Removal::CleansUp : utils::Removal::Settles;
        if (auto saved = write_found_routes(path_, next_, removal); !saved) {
            return tl::unexpected(not_recorded(saved.error()));
        }
        saved_ = true;
        return {};
    }

    // Once the LKG beside it is saved: a record that was unknown is settled (its mark of the move
    // aside goes). Not before: a deploy that fails after the save puts back an unknown record.
    void settle() const {
        if (unknown_ && saved_) settle_found_record(path_);
    }

    // After a failed deploy: the table as the previous list (`previous`) had it, from what the
    // deploy did (`done`; put_back_previous_routes), and the record as it was before (one that was
    // unknown is unknown again: what this deploy saved goes, and the mark of its move aside tells
    // it). False (logged) when either is not back.
    bool put_back(RouteOps& ops, const std::vector<StaticRoute>& previous, const TableChanges& done,
                  const utils::CommandBudget& budget) const;

private:
    void add(const StaticRoute& r) {
        if (next_keys_.insert(r)) next_.push_back(r);
    }
    bool put_back_record() const;
    void set(std::vector<StaticRoute> routes) {
        before_ = std::move(routes);
        keys_ = RouteKeys(before_);
        paths_ = TablePaths(before_);
    }
    std::string not_recorded(const Error& error) const { return found_not_recorded_text(error, path_); }

    std::string path_;
    std::string lkg_path_;
    std::vector<StaticRoute> before_;  // as the record stands before the changes
    RouteKeys keys_;
    TablePaths paths_{RouteTable{}};
    std::vector<StaticRoute> next_;  // as it stands once the deploy is through
    RouteKeys next_keys_;
    bool unknown_ = false;  // the record was moved aside: before_ is taken from the table
    bool saved_ = false;
};

// After a failed add: the kernel holds what `done` says and lacks the previous routes. Takes out
// what only this call added, points what it changed back at the gateways it had, routes the
// networks it handed back through the previous routes again, and puts the rest of the previous
// list back, so the kernel again holds what the LKG file says. Every step is tried while its own
// time (sized by the commands it runs) allows and each failure logged; true only when the kernel
// is back where the LKG says, so that the caller keeps the intent for the next start otherwise.
bool put_back_previous_routes(RouteOps& ops, const std::vector<StaticRoute>& previous, const TableChanges& done,
                              const utils::CommandBudget& budget);

}  // namespace zelkor::routes
