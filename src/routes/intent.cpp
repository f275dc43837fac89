/*
 * Turns the routes of an intent record to and from JSON. The traits tell the shared JSON reader
 * that network and gateway are required, replaced_gateway and found optional, and that unknown
 * keys are skipped. The writer puts the keys in that same order and leaves out replaced_gateway
 * when it is none and found when it is false.
 */
#include "routes/intent.hpp"

#include "json/pull.hpp"
#include "json/read.hpp"
#include "json/write.hpp"

namespace zelkor::json {

template <>
struct RecordTraits<routes::IntentRoute> {
    using R = routes::IntentRoute;
    static constexpr std::string_view name = "IntentRoute";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Skip;
    static constexpr std::tuple fields{
        required("network", &R::network),
        required("gateway", &R::gateway),
        field("replaced_gateway", &R::replaced_gateway),
        field("found", &R::found),
    };
};

}  // namespace zelkor::json

namespace zelkor::routes {

std::vector<IntentRoute> added_routes(const std::vector<StaticRoute>& routes) {
    std::vector<IntentRoute> out;
    out.reserve(routes.size());
    // Each route is marked as added: no replaced gateway and not found, so the writer emits only
    // its network and gateway.
    for (const auto& r : routes) out.push_back({r.network, r.gateway, std::nullopt, false});
    return out;
}

std::string write_route_intent_text(const std::vector<IntentRoute>& routes) {
    auto list = nlohmann::ordered_json::array();
    for (const auto& r : routes) {
        nlohmann::ordered_json entry;
        entry["network"] = r.network;
        entry["gateway"] = r.gateway;
        if (r.replaced_gateway) entry["replaced_gateway"] = *r.replaced_gateway;
        if (r.found) entry["found"] = true;
        list.push_back(std::move(entry));
    }
    return json::write_pretty(list);
}

tl::expected<std::vector<IntentRoute>, std::string> read_route_intent_text(std::string_view text) {
    return json::read_text<std::vector<IntentRoute>>(text);
}

}  // namespace zelkor::routes
