#pragma once
// Hand-written readers of the small texts the controller puts into pf rules: IPv4 addresses
// and networks, port numbers and ranges, and the names pf takes as bare words. No regex: the
// policy validation runs them over hundreds of thousands of table entries.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace zelkor::pf {

struct PortRange {
    std::uint16_t start = 0;
    std::uint16_t end = 0;

    friend bool operator==(const PortRange&, const PortRange&) = default;
};

// A dotted quad alone: four octets 0..255, no leading zeros, nothing around it.
bool is_bare_ipv4(std::string_view text);

// A dotted quad, optionally followed by "/" and a prefix length 0..32 (digits, an optional
// leading '+', leading zeros allowed). Host bits below the prefix are not examined.
bool is_ipv4_or_cidr(std::string_view text);

// ASCII letters, digits, '-', '.' and '_', at least one: table names and interface names as
// the policy and NAT records give them.
bool is_name_token(std::string_view text);

// FreeBSD keeps an interface name in IFNAMSIZ (16) bytes with its terminating NUL: pf refuses a
// longer one only once the deploy has begun.
inline constexpr std::size_t kMaxInterfaceNameBytes = 15;

// The problem of an interface name in a rule (`field` names where it came from, as in
// "applied_to"), or nothing: "invalid interface '{}'" when it is no name token,
// "{} '{}' too long (max 15 bytes)" past the kernel's limit.
std::optional<std::string> interface_problem(std::string_view field, std::string_view iface);

// One port read from `part` (a slice of `spec`, trimmed first); the messages quote all of `spec`:
// "invalid port spec '{}'" or "port {} out of range 1..=65535 in '{}'".
tl::expected<std::uint16_t, std::string> parse_port(std::string_view spec, std::string_view part);

// "80", "80-90" or "80 - 90"; a single port gives a range of width 0.
// Errors as parse_port, and "invalid range '{}': start > end".
tl::expected<PortRange, std::string> parse_port_range(std::string_view spec);

// A port entry of a policy service: "N" or "N-M" with no blanks, each 1..=65535, N <= M.
bool is_policy_port_item(std::string_view item);

}  // namespace zelkor::pf
