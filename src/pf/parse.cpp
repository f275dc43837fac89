/*
 * Reads and checks the small texts that go into pf rules: IPv4 addresses and networks, name
 * tokens, interface names, ports and port ranges. parse_port and parse_port_range return values
 * and messages that quote the whole spec through shown_value; the is_* functions only answer yes
 * or no. Numbers are read with the uint32 maximum as bound and then range-checked, so "70000" is
 * reported as out of range with its value rather than as unreadable.
 */
#include "pf/parse.hpp"

#include <limits>
#include <optional>

#include <fmt/format.h>

#include "json/ipv4.hpp"
#include "pf/messages.hpp"
#include "utils/secret_text.hpp"
#include "utils/text.hpp"

namespace zelkor::pf {

namespace {

constexpr unsigned long long kU32Max = std::numeric_limits<std::uint32_t>::max();

// An unreadable value counts as no port; 0 and anything above 65535 are refused.
bool is_port_value(std::optional<unsigned long long> v) { return v && *v >= 1 && *v <= 65535; }

}  // namespace

bool is_bare_ipv4(std::string_view text) { return json::Ipv4Address::parse(text).has_value(); }

bool is_ipv4_or_cidr(std::string_view text) {
    const auto slash = text.find('/');
    if (slash == std::string_view::npos) return is_bare_ipv4(text);
    if (!is_bare_ipv4(text.substr(0, slash))) return false;
    const auto prefix = utils::parse_unsigned(text.substr(slash + 1), std::numeric_limits<std::uint8_t>::max());
    return prefix && *prefix <= 32;
}

bool is_name_token(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::optional<std::string> interface_problem(std::string_view field, std::string_view iface) {
    // The token check comes first, so a long name with a bad character gets "invalid interface"
    // without the field name.
    if (!is_name_token(iface)) return fmt::format("invalid interface '{}'", utils::shown_value(iface));
    if (iface.size() > kMaxInterfaceNameBytes) {
        return fmt::format("{} '{}' too long (max {} bytes)", field, utils::shown_value(iface), kMaxInterfaceNameBytes);
    }
    return std::nullopt;
}

tl::expected<std::uint16_t, std::string> parse_port(std::string_view spec, std::string_view part) {
    // The slice is trimmed, which is what lets "80 - 90" read in parse_port_range.
    const auto value = utils::parse_unsigned(utils::trim(part), kU32Max);
    if (!value) return tl::unexpected(fmt::format("invalid port spec '{}'", utils::shown_value(spec)));
    // Zero is refused here, so every parsed port is 1..=65535 and fits the uint16_t cast.
    if (*value == 0 || *value > 65535) {
        return tl::unexpected(fmt::format("port {} out of range 1..=65535 in '{}'", *value, utils::shown_value(spec)));
    }
    return static_cast<std::uint16_t>(*value);
}

tl::expected<PortRange, std::string> parse_port_range(std::string_view spec) {
    // The split is at the first hyphen only, so in "80-90-100" the second part "90-100" is no
    // number and yields "invalid port spec".
    const auto dash = spec.find('-');
    if (dash == std::string_view::npos) {
        auto port = parse_port(spec, spec);
        if (!port) return tl::unexpected(std::move(port.error()));
        return PortRange{*port, *port};
    }
    auto start = parse_port(spec, spec.substr(0, dash));
    if (!start) return tl::unexpected(std::move(start.error()));
    auto end = parse_port(spec, spec.substr(dash + 1));
    if (!end) return tl::unexpected(std::move(end.error()));
    // Equal ends are allowed ("80-80"); "90-80" is refused.
    if (*start > *end) return tl::unexpected(fmt::format("invalid range '{}': start > end", utils::shown_value(spec)));
    return PortRange{*start, *end};
}

// Unlike parse_port_range nothing is trimmed here, so "80 - 90" is refused.
bool is_policy_port_item(std::string_view item) {
    const auto dash = item.find('-');
    if (dash == std::string_view::npos) return is_port_value(utils::parse_unsigned(item, kU32Max));
    const auto first = utils::parse_unsigned(item.substr(0, dash), kU32Max);
    const auto second = utils::parse_unsigned(item.substr(dash + 1), kU32Max);
    return is_port_value(first) && is_port_value(second) && *first <= *second;
}

}  // namespace zelkor::pf
