/*
 * Builds route errors and turns them into text. Each factory sets the kind and fills only the
 * fields that kind uses, leaving the rest empty. display_route_error picks a sentence by kind, and
 * route_error_to_error wraps that sentence into a general Error.
 */
#include "routes/error.hpp"

#include <fmt/format.h>

#include "utils/secret_text.hpp"

namespace zelkor::routes {

// Add, remove and change carry the route and the failed command; their text stays empty, and
// display builds the message from the other fields.
RouteError RouteError::add(std::string network, std::string gateway, utils::CommandError source) {
    return RouteError{Kind::Add, std::move(network), std::move(gateway), std::move(source), {}};
}

RouteError RouteError::remove(std::string network, std::string gateway, utils::CommandError source) {
    return RouteError{Kind::Delete, std::move(network), std::move(gateway), std::move(source), {}};
}

// List, lkg, invalid and out_of_time carry only text; network, gateway and source keep their
// defaults.
RouteError RouteError::list(std::string why) { return RouteError{Kind::List, {}, {}, {}, std::move(why)}; }

RouteError RouteError::change(std::string network, std::string gateway, utils::CommandError source) {
    return RouteError{Kind::Change, std::move(network), std::move(gateway), std::move(source), {}};
}

RouteError RouteError::lkg(std::string text) { return RouteError{Kind::Lkg, {}, {}, {}, std::move(text)}; }

RouteError RouteError::invalid(std::string text) { return RouteError{Kind::Invalid, {}, {}, {}, std::move(text)}; }

RouteError RouteError::out_of_time(std::string text) {
    return RouteError{Kind::OutOfTime, {}, {}, {}, std::move(text)};
}

std::string display_route_error(const RouteError& e) {
    switch (e.kind) {
        case RouteError::Kind::Add:
            return fmt::format("Failed to add route {} via {}: {}", utils::shown_value(e.network),
                               utils::shown_value(e.gateway), utils::display_command_error(e.source));
        case RouteError::Kind::Delete:
            return fmt::format("Failed to delete route {} via {}: {}", utils::shown_value(e.network),
                               utils::shown_value(e.gateway),
                               utils::display_command_error(e.source));
        // The text given to RouteError::list follows a fixed prefix; the other text kinds are
        // shown unchanged.
        case RouteError::Kind::List: return fmt::format("Failed to list the routing table: {}", e.text);
        case RouteError::Kind::Change:
            return fmt::format("Failed to change route {} to via {}: {}", utils::shown_value(e.network),
                               utils::shown_value(e.gateway), utils::display_command_error(e.source));
        case RouteError::Kind::Lkg:
        case RouteError::Kind::Invalid:
        case RouteError::Kind::OutOfTime: return e.text;
    }
    // Reached only for a kind value outside the enumerators, which falls back to the carried text.
    return e.text;
}

Error route_error_to_error(const RouteError& e) {
    Error err(display_route_error(e));
    // Only the command kinds have a source. The cause repeats the command error already inside the
    // message, so readers of causes get it on its own.
    if (e.kind == RouteError::Kind::Add || e.kind == RouteError::Kind::Delete || e.kind == RouteError::Kind::Change) {
        err.causes.push_back(utils::display_command_error(e.source));
    }
    return err;
}

}  // namespace zelkor::routes
