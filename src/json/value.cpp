#include "json/value.hpp"

#include <fmt/format.h>

#include "json/text.hpp"
#include "utils/secret_text.hpp"

namespace zelkor::json {

std::string describe(const nlohmann::json& v) {
    using T = nlohmann::json::value_t;
    switch (v.type()) {
        case T::null: return "null";
        case T::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case T::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
        case T::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case T::number_float: return fmt::format("floating point `{}`", format_float(v.get<double>()));
        case T::string: return "string " + quote_debug(utils::shown_value(v.get_ref<const std::string&>()));
        case T::array: return "sequence";
        case T::object: return "map";
        case T::binary: return "byte array";
        case T::discarded: break;
    }
    return "unit value";
}

}  // namespace zelkor::json
