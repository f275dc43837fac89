#pragma once
// Lookups over routes that a deploy or a restore makes once for each route of a request.

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "routes/ops.hpp"
#include "routes/records.hpp"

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

}  // namespace zelkor::routes
