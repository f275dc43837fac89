/*
 * Checks DHCP scopes and turns them into dhcpd.conf text and firewall pass rules.
 * validate_dhcp_data runs validate_scope on each scope in turn. validate_scope parses each address
 * into a 32-bit number with ipv4, checks every field, and encodes any classless routes only to
 * prove they are valid and fit. It then checks that the range, gateway and default route share one
 * subnet. render_dhcpd_config relies on those checks having passed: where parsing could fail, it
 * falls back to zero or an empty list instead of reporting.
 */
#include "dhcp/config_text.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "json/ipv4.hpp"
#include "utils/fs.hpp"
#include "utils/secret_text.hpp"

namespace zelkor::dhcp {
namespace {

// The most bytes one DHCP option can carry, since its length field is a single byte.
constexpr std::size_t kOptionLimit = 255;
constexpr std::uint16_t kMinMtu = 68;

std::optional<std::uint32_t> ipv4(std::string_view text) {
    auto addr = json::Ipv4Address::parse(text);
    if (!addr) return std::nullopt;
    const auto& o = addr->octets;
    return (std::uint32_t{o[0]} << 24) | (std::uint32_t{o[1]} << 16) | (std::uint32_t{o[2]} << 8) | o[3];
}

std::string dotted(std::uint32_t v) {
    return fmt::format("{}.{}.{}.{}", v >> 24, (v >> 16) & 0xff, (v >> 8) & 0xff, v & 0xff);
}

// Needs exactly six colon-separated pieces of two hex digits, in either case. A trailing colon
// gives an empty piece and fails.
bool valid_mac(std::string_view mac) {
    auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
    int pieces = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t colon = mac.find(':', start);
        const auto piece = mac.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
        if (piece.size() != 2 || !hex(piece[0]) || !hex(piece[1])) return false;
        ++pieces;
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    return pieces == 6;
}

// The value a text repeats is the controller's: cut short, and never a private key sent in the
// wrong field.
std::string invalid(std::string_view what, std::string_view value) {
    return fmt::format("Invalid {}: {}", what, utils::shown_value(value));
}

std::optional<std::string> check_all(const std::vector<std::string>& values, std::string_view what) {
    for (const auto& v : values) {
        if (!ipv4(v)) return invalid(what, v);
    }
    return std::nullopt;
}

// The checks run in a fixed order and the first failure is returned, so a scope with several
// problems reports only the earliest one.
std::optional<std::string> validate_scope(const DhcpScope& s) {
    if (auto st = utils::validate_interface_name(s.iface); !st) return st.error().message;
    const auto start = ipv4(s.range_start);
    if (!start) return invalid("range_start", s.range_start);
    const auto end = ipv4(s.range_end);
    if (!end) return invalid("range_end", s.range_end);
    const auto mask = ipv4(s.netmask);
    if (!mask) return fmt::format("Invalid netmask: {}", utils::shown_value(s.netmask));
    if (*mask == 0) return std::string("Netmask cannot be 0.0.0.0");
    if (*mask == 0xffffffffu) return std::string("Netmask cannot be 255.255.255.255");
    const std::uint32_t inv = ~*mask;
    if ((inv & (inv + 1)) != 0) return fmt::format("Invalid netmask (non-contiguous bits): {}", s.netmask);
    std::optional<std::uint32_t> gateway;
    if (s.gateway) {
        gateway = ipv4(*s.gateway);
        if (!gateway) return invalid("gateway", *s.gateway);
    }
    if (auto bad = check_all(s.dns, "dns")) return bad;
    for (const auto& binding : s.static_bindings) {
        if (!valid_mac(binding.mac)) return fmt::format("Invalid MAC: {}", utils::shown_value(binding.mac));
        if (!ipv4(binding.ip)) return invalid("static ip", binding.ip);
    }
    if (s.mtu && *s.mtu < kMinMtu) return fmt::format("MTU {} is below the IPv4 minimum of {}", *s.mtu, kMinMtu);
    if (auto bad = check_all(s.ntp_servers, "ntp server")) return bad;
    if (auto bad = check_all(s.wins_servers, "wins server")) return bad;
    if (!s.classless_routes.empty()) {
        // Encoded here only to reject bad networks, bad gateways and payloads over 255 bytes. The
        // bytes themselves are thrown away.
        if (auto encoded = encode_classless_routes(s.classless_routes); !encoded) return encoded.error();
    }
    if (*start > *end) return fmt::format("range_start ({}) must be <= range_end ({})", s.range_start, s.range_end);
    const std::uint32_t subnet = *start & *mask;
    if ((*end & *mask) != subnet) {
        return fmt::format("range_start ({}) and range_end ({}) must be in the same subnet", s.range_start, s.range_end);
    }
    if (gateway && (*gateway & *mask) != subnet) {
        return fmt::format("gateway ({}) must be in the same subnet as the scope", *s.gateway);
    }
    if (gateway && !s.classless_routes.empty()) {
        const ClasslessRoute* default_route = nullptr;
        for (const auto& route : s.classless_routes) {
            // The first route with prefix length 0 counts as the default route. Every route
            // already passed parse_cidr above.
            if (auto cidr = parse_cidr(route.network); cidr && cidr->second == 0) {
                default_route = &route;
                break;
            }
        }
        if (default_route == nullptr) {
            return std::string(
                "classless_routes must carry a default route (0.0.0.0/0) when gateway is set: a client honouring "
                "option 121 ignores option routers (RFC 3442)");
        }
        if (const auto via = ipv4(default_route->gateway); !via || (*via & *mask) != subnet) {
            return fmt::format("default route gateway ({}) must be in the same subnet as the scope",
                               default_route->gateway);
        }
    }
    return std::nullopt;
}

std::string joined(const std::vector<std::string>& values, std::string_view sep) { return fmt::format("{}", fmt::join(values, sep)); }

// Drops the colons: iface "em0" with MAC aa:bb:cc:dd:ee:ff gives "em0-aabbccddeeff".
std::string host_name(const std::string& iface, const std::string& mac) {
    std::string out = iface + "-";
    for (char c : mac) {
        if (c != ':') out += c;
    }
    return out;
}

}  // namespace

tl::expected<std::pair<std::uint32_t, std::uint8_t>, std::string> parse_cidr(std::string_view text) {
    const auto slash = text.find('/');
    if (slash == std::string_view::npos) {
        return tl::unexpected(fmt::format("Invalid network (expected a.b.c.d/len): {}", utils::shown_value(text)));
    }
    const auto addr_text = text.substr(0, slash);
    const auto len_text = text.substr(slash + 1);
    const auto addr = ipv4(addr_text);
    if (!addr) return tl::unexpected(fmt::format("Invalid network address: {}", utils::shown_value(addr_text)));
    auto digits = len_text;
    // Accepts an optional '+' and then decimal digits only. The loop stops above 255, so a long
    // string cannot overflow, and 33 to 255 get the range message below.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    unsigned value = 0;
    bool ok = !digits.empty();
    for (char c : digits) {
        if (c < '0' || c > '9') {
            ok = false;
            break;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 255) {
            ok = false;
            break;
        }
    }
    if (!ok) return tl::unexpected(fmt::format("Invalid prefix length: {}", utils::shown_value(len_text)));
    if (value > 32) return tl::unexpected(fmt::format("Prefix length out of range: /{}", value));
    const std::uint32_t host_bits = value == 0 ? 0xffffffffu : (value == 32 ? 0u : (0xffffffffu >> value));
    if ((*addr & host_bits) != 0) {
        return tl::unexpected(fmt::format("Network {} has host bits set for /{}", addr_text, value));
    }
    return std::pair{*addr, static_cast<std::uint8_t>(value)};
}

tl::expected<std::vector<std::uint8_t>, std::string> encode_classless_routes(const std::vector<ClasslessRoute>& routes) {
    std::vector<std::uint8_t> out;
    for (const auto& route : routes) {
        auto cidr = parse_cidr(route.network);
        if (!cidr) return tl::unexpected(std::move(cidr.error()));
        const auto via = ipv4(route.gateway);
        if (!via) return tl::unexpected(fmt::format("Invalid gateway: {}", utils::shown_value(route.gateway)));
        const auto [network, len] = *cidr;
        out.push_back(len);
        for (int i = 0; i < (len + 7) / 8; ++i) out.push_back(static_cast<std::uint8_t>(network >> (24 - 8 * i)));
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(*via >> (24 - 8 * i)));
    }
    // Checked once all routes are encoded, so the message reports the full length.
    if (out.size() > kOptionLimit) {
        return tl::unexpected(
            fmt::format("Classless routes encode to {} bytes, the DHCP option limit is {}", out.size(), kOptionLimit));
    }
    return out;
}

std::optional<std::string> validate_dhcp_data(const DhcpData& data) {
    for (const auto& scope : data.scopes) {
        if (auto problem = validate_scope(scope)) return problem;
    }
    return std::nullopt;
}

std::vector<std::string> unique_ifaces(const std::vector<DhcpScope>& scopes) {
    std::vector<std::string> out;
    for (const auto& s : scopes) {
        if (std::find(out.begin(), out.end(), s.iface) == out.end()) out.push_back(s.iface);
    }
    return out;
}

std::string render_dhcpd_config(const config::DhcpSettings& settings, const DhcpData& data) {
    std::string out;
    const bool any_routes = std::any_of(data.scopes.begin(), data.scopes.end(),
                                        [](const DhcpScope& s) { return !s.classless_routes.empty(); });
    // The type of option 121 is declared once, globally, and only when some scope uses it.
    if (any_routes) out += "option rfc3442-classless-static-routes code 121 = array of integer 8;\n";
    out += "authoritative;\n";
    out += fmt::format("default-lease-time {};\n", settings.default_lease_time);
    out += fmt::format("max-lease-time {};\n", settings.max_lease_time);
    out += "\n";
    for (const auto& s : data.scopes) {
        const std::uint32_t subnet = ipv4(s.range_start).value_or(0) & ipv4(s.netmask).value_or(0);
        // Each scope gets its own shared-network named after its interface. "{{" is fmt's escape
        // for a literal brace.
        out += fmt::format("shared-network {} {{\n", s.iface);
        out += fmt::format("  subnet {} netmask {} {{\n", dotted(subnet), s.netmask);
        out += fmt::format("    range {} {};\n", s.range_start, s.range_end);
        // A scope's lease time replaces only the default lease time; max-lease-time stays global.
        if (s.lease_time) out += fmt::format("    default-lease-time {};\n", *s.lease_time);
        if (s.gateway) out += fmt::format("    option routers {};\n", *s.gateway);
        if (!s.dns.empty()) out += fmt::format("    option domain-name-servers {};\n", joined(s.dns, ", "));
        if (s.mtu) out += fmt::format("    option interface-mtu {};\n", *s.mtu);
        if (!s.ntp_servers.empty()) out += fmt::format("    option ntp-servers {};\n", joined(s.ntp_servers, ", "));
        if (!s.wins_servers.empty()) {
            out += fmt::format("    option netbios-name-servers {};\n", joined(s.wins_servers, ", "));
        }
        if (!s.classless_routes.empty()) {
            // Written as comma-separated decimal bytes, which matches the array-of-integer-8
            // declaration at the top.
            const auto bytes = encode_classless_routes(s.classless_routes).value_or(std::vector<std::uint8_t>{});
            out += fmt::format("    option rfc3442-classless-static-routes {};\n", fmt::join(bytes, ", "));
        }
        // The hex codes of the options written above (26, 42, 44 and 121). Appending them to the
        // client's parameter request list makes dhcpd send them even when the client did not ask.
        std::vector<std::string> codes;
        if (s.mtu) codes.emplace_back("1a");
        if (!s.ntp_servers.empty()) codes.emplace_back("2a");
        if (!s.wins_servers.empty()) codes.emplace_back("2c");
        if (!s.classless_routes.empty()) codes.emplace_back("79");
        if (!codes.empty()) {
            out += "    if exists dhcp-parameter-request-list {\n";
            out += "      option dhcp-parameter-request-list = concat(\n";
            out += fmt::format("        option dhcp-parameter-request-list, {});\n", joined(codes, ":"));
            out += "    }\n";
        }
        for (const auto& b : s.static_bindings) {
            out += fmt::format("    host {} {{ hardware ethernet {}; fixed-address {}; }}\n", host_name(s.iface, b.mac),
                               b.mac, b.ip);
        }
        out += "  }\n";
        out += "}\n";
        out += "\n";
    }
    return out;
}

std::string render_dhcp_anchor_rules(const std::vector<DhcpScope>& scopes) {
    std::string out;
    for (const auto& iface : unique_ifaces(scopes)) {
        // One rule per distinct interface, even when several scopes share it.
        out += fmt::format("pass on {} proto udp from any to any port {{ 67, 68 }}\n", iface);
    }
    return out;
}

}  // namespace zelkor::dhcp
