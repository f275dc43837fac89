/*
 * Field tables that json::read follows to fill StaticRoute and DeployRoutesParams: each names its
 * record, maps keys to the members they fill, and skips keys it does not know.
 */
#pragma once
// Field tables of the static-route records.

#include "json/read.hpp"
#include "routes/records.hpp"

namespace zelkor::json {

template <>
struct RecordTraits<routes::StaticRoute> {
    using R = routes::StaticRoute;
    static constexpr std::string_view name = "StaticRoute";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Skip;
    static constexpr std::tuple fields{
        required("network", &R::network),
        required("gateway", &R::gateway),
    };
};

template <>
struct RecordTraits<routes::DeployRoutesParams> {
    using R = routes::DeployRoutesParams;
    static constexpr std::string_view name = "DeployRoutesParams";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Skip;
    // Only incarnation must be present; routes may be left out.
    static constexpr std::tuple fields{
        required("incarnation", &R::incarnation),
        field("routes", &R::routes),
    };
};

}  // namespace zelkor::json
