#pragma once
// IPv4 or IPv6 addresses of the load-balancer records: strict text forms in, RFC 5952 text out.

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelkor::lb {

struct IpAddress {
    bool v6 = false;
    // IPv4 in the first four bytes (the rest zero), IPv6 in all sixteen, network order.
    std::array<std::uint8_t, 16> bytes{};

    static IpAddress v4_from(std::array<std::uint8_t, 4> octets);

    // IPv4: four decimal numbers 0..255 without leading zeros. IPv6: RFC 4291 text with one
    // optional "::" and an optional dotted IPv4 tail. No zone, brackets, prefix or blanks.
    static std::optional<IpAddress> parse(std::string_view text);

    // Dotted decimal, or RFC 5952 (lower case, longest zero run of two or more groups as "::",
    // the first of equal runs); only an IPv4-mapped address gets a dotted tail.
    std::string to_string() const;

    bool is_unicast() const;

    friend auto operator<=>(const IpAddress&, const IpAddress&) = default;
};

}  // namespace zelkor::lb
