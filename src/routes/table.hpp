#pragma once
// Lookups over routes that a deploy or a restore makes once for each route of a request, and the
// changes that leave a network the paths it should have.

#include <algorithm>
#include <chrono>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <tl/expected.hpp>

#include "routes/error.hpp"
#include "routes/ops.hpp"
#include "routes/records.hpp"
#include "utils/deadline.hpp"

namespace zelkor::routes {

// The paths of a listed table by network, and sets of routes: looked up once for each route of a
// request, so that the work grows with the request and the table, never with their product.
class TablePaths {
public:
    explicit TablePaths(const RouteTable& table) {
        for (const auto& r : table) by_network_[r.network].push_back(r.gateway);
    }
    // The gateways of the network's paths in listing order, empty for one without a gateway.
    const std::vector<std::string>& of(const std::string& network) const {
        static const std::vector<std::string> none;
        const auto it = by_network_.find(network);
        return it == by_network_.end() ? none : it->second;
    }
    bool holds(const StaticRoute& r) const {
        const auto& gateways = of(r.network);
        return std::find(gateways.begin(), gateways.end(), r.gateway) != gateways.end();
    }

private:
    std::unordered_map<std::string, std::vector<std::string>> by_network_;
};

class RouteKeys {
public:
    RouteKeys() = default;
    explicit RouteKeys(const std::vector<StaticRoute>& routes) {
        for (const auto& r : routes) insert(r);
    }
    // False when it was there already.
    bool insert(const StaticRoute& r) { return keys_.insert(key(r)).second; }
    bool holds(const StaticRoute& r) const { return keys_.count(key(r)) != 0; }

private:
    // Neither text holds a line feed: both passed the checks of an IPv4 network and address.
    static std::string key(const StaticRoute& r) { return r.network + '\n' + r.gateway; }
    std::unordered_set<std::string> keys_;
};

// A delete or change that failed only because the kernel has no route for the network.
bool route_was_absent(const RouteError& e);

// The texts name the time the work had, which a stop may have cut short of its budget.
std::string out_of_time_text(const utils::Deadline& deadline);
std::string restore_out_of_time_text(const utils::Deadline& deadline);

// How route_through routed a network.
enum class Routed { Added, Changed, There };

// Routes `route.network` through `route.gateway` where the table holds a route for the network
// through another gateway: an add, which a multipath kernel (FreeBSD's default) makes beside the
// network's other paths, so that the network is never without a route. An add refused as present
// says no more than that the network has a route: the table tells whether that is the path itself
// (done: on a multipath kernel a change would point some other path of the network at the gateway
// and lose it) or, on a kernel that holds one route per network, a route through another gateway,
// which is pointed at the gateway instead. `listed`: the table as listed before the work began,
// when it was; a path it lacks was not there, so the refusal tells a kernel with one route per
// network. Otherwise the table is listed then, and a listing that fails leaves it as it is. Either
// way the other paths may still be there: the caller deletes them one by one (a
// delete names its path by the gateway, and one the kernel does not have is not there to delete).
tl::expected<Routed, RouteError> route_through(RouteOps& ops, const StaticRoute& route, std::chrono::nanoseconds limit,
                                               const TablePaths* listed);

// The text of work whose time ran out.
using OutOfTimeText = std::string (*)(const utils::Deadline&);

// Leaves `network` with the paths through `through` and without those through `others`, never
// without a route meanwhile: each gateway of `through` is routed through first (route_through),
// then each path through `others` is deleted (one gone already is fine). `added`, when given,
// receives the gateways of `through` that were added, as they are. The first failure ends it, and
// so does `deadline` before each command (an out-of-time error with `out_of_time`'s text).
// `listed`: as route_through's.
tl::expected<void, RouteError> leave_paths(RouteOps& ops, const std::string& network,
                                           const std::vector<std::string>& through,
                                           const std::vector<std::string>& others, const utils::Deadline& deadline,
                                           OutOfTimeText out_of_time, std::vector<std::string>* added = nullptr,
                                           const TablePaths* listed = nullptr);

}  // namespace zelkor::routes
