#pragma once
// The routes a deploy records before it changes the table (its intent record): those it adds,
// which a start after a deploy that did not end takes out again; those it points at their
// gateway in place of a route through another gateway that the table held for the network, which
// go back to that gateway instead; and those it found in the table as it wanted them, which were
// there before and are none of the deploy's: never taken out.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "routes/records.hpp"

namespace zelkor::routes {

struct IntentRoute {
    std::string network;
    std::string gateway;
    // The gateway the table held for the network before the deploy changed it; none: added.
    std::optional<std::string> replaced_gateway;
    // In the table as wanted before the deploy: neither added nor ever taken out by it.
    bool found = false;

    StaticRoute route() const { return {network, gateway}; }
    friend bool operator==(const IntentRoute&, const IntentRoute&) = default;
};

// `routes` as routes a deploy adds.
std::vector<IntentRoute> added_routes(const std::vector<StaticRoute>& routes);

// As the LKG file is written, with "replaced_gateway" after the gateway of a changed route and
// "found": true after that for a route found in the table (so that a record of added routes
// alone reads as an LKG file, and the LKG reader reads it).
std::string write_route_intent_text(const std::vector<IntentRoute>& routes);
// The routes of such a text, or the JSON reader's error text.
tl::expected<std::vector<IntentRoute>, std::string> read_route_intent_text(std::string_view text);

}  // namespace zelkor::routes
