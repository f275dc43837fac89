#pragma once
// IPv4 addresses read from JSON strings in dotted-decimal form.

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/read.hpp"

namespace zelkor::json {

struct Ipv4Address {
    std::array<std::uint8_t, 4> octets{};

    // Four decimal numbers 0..255 joined by dots, no leading zeros, at most 15 characters.
    static std::optional<Ipv4Address> parse(std::string_view text);
    std::string to_string() const;

    friend auto operator<=>(const Ipv4Address&, const Ipv4Address&) = default;
};

// "invalid IPv4 address syntax" for a string that is no address; expectation "IPv4 address".
template <class V>
bool read_value(const V& v, Ipv4Address& out, ReadContext& cx) {
    using A = Access<V>;
    if (!A::is_string(v)) return cx.invalid_type(A::describe(v), "IPv4 address");
    auto parsed = Ipv4Address::parse(A::get_string(v));
    if (!parsed) return cx.fail("invalid IPv4 address syntax");
    out = *parsed;
    return true;
}

inline nlohmann::ordered_json write_value(const Ipv4Address& v) { return v.to_string(); }

}  // namespace zelkor::json
