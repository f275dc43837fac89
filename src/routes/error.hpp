#pragma once
// The error of the static-route operations.

#include <string>

#include "utils/command.hpp"
#include "utils/error.hpp"

namespace zelkor::routes {

struct RouteError {
    enum class Kind { Add, Delete, Lkg, Invalid, OutOfTime, List, Change };
    Kind kind = Kind::Lkg;
    std::string network;               // Add, Delete, Change
    std::string gateway;               // Add, Delete, Change
    utils::CommandError source;        // Add, Delete, Change
    std::string text;                  // Lkg, Invalid, OutOfTime, List

    static RouteError add(std::string network, std::string gateway, utils::CommandError source);
    static RouteError remove(std::string network, std::string gateway, utils::CommandError source);
    // The routing table could not be listed, or its listing not read (`why`).
    static RouteError list(std::string why);
    // The route held for a network could not be pointed at another gateway.
    static RouteError change(std::string network, std::string gateway, utils::CommandError source);
    static RouteError lkg(std::string text);
    // Routes refused before the table changed.
    static RouteError invalid(std::string text);
    // A deploy whose deadline came before its next step.
    static RouteError out_of_time(std::string text);
};

// "Failed to add route {} via {}: {}", "Failed to delete route {} via {}: {}", "Failed to change
// route {} to via {}: {}" (the route's texts as utils::shown_value quotes them), "Failed to list
// the routing table: {}", or the carried text.
std::string display_route_error(const RouteError& err);
// As a general error: the display text, with the command error as its cause where there is one.
Error route_error_to_error(const RouteError& err);

}  // namespace zelkor::routes
