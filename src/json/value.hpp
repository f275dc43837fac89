#pragma once
// How the record reader looks at a parsed JSON value. The reader's rules are written against
// `Access<V>`, so another document type (one that keeps document order and positions) can be
// read with the same record tables by providing its own specialisation.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zelkor::json {

template <class V>
struct Access;

// The words the reader's messages use for a value found: "null", "boolean `true`",
// "integer `-1`", "floating point `5.0`", "string \"a\"", "sequence", "map".
std::string describe(const nlohmann::json& value);

template <>
struct Access<nlohmann::json> {
    using Value = nlohmann::json;

    static bool is_null(const Value& v) { return v.is_null(); }
    static bool is_bool(const Value& v) { return v.is_boolean(); }
    static bool is_string(const Value& v) { return v.is_string(); }
    static bool is_array(const Value& v) { return v.is_array(); }
    static bool is_object(const Value& v) { return v.is_object(); }
    static bool is_unsigned(const Value& v) { return v.is_number_unsigned(); }
    // Integers stored signed (negative ones from the parser; any built in code).
    static bool is_signed(const Value& v) { return v.is_number_integer() && !v.is_number_unsigned(); }

    static bool get_bool(const Value& v) { return v.get_ref<const Value::boolean_t&>(); }
    static const std::string& get_string(const Value& v) { return v.get_ref<const Value::string_t&>(); }
    static std::uint64_t get_unsigned(const Value& v) { return v.get_ref<const Value::number_unsigned_t&>(); }
    static std::int64_t get_signed(const Value& v) { return v.get_ref<const Value::number_integer_t&>(); }

    static std::size_t size(const Value& v) { return v.size(); }
    static const Value& element(const Value& v, std::size_t i) { return v[i]; }

    // Calls fn(key, value) for each member in visiting order (ascending byte order of the keys)
    // until fn returns false; returns false when fn did.
    template <class Fn>
    static bool for_each_member(const Value& v, Fn&& fn) {
        for (const auto& [key, value] : v.get_ref<const Value::object_t&>()) {
            if (!fn(std::string_view(key), value)) return false;
        }
        return true;
    }
    static bool object_is_empty(const Value& v) { return v.empty(); }
    // The single member of a one-member object.
    static std::string_view only_key(const Value& v) { return v.begin().key(); }
    static const Value& only_value(const Value& v) { return *v.begin(); }

    static std::string describe(const Value& v) { return json::describe(v); }
    static nlohmann::json to_json(const Value& v) { return v; }
};

}  // namespace zelkor::json
