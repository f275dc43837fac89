#include "dns/config_text.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "dns/paths.hpp"
#include "json/ipv4.hpp"
#include "utils/fs.hpp"
#include "utils/secret_text.hpp"

namespace zelkor::dns {
namespace {

// dnsmasq reads its file in pieces of 1024 bytes: the rest of a longer line is read as a line of
// its own, so a line with its line feed must fit in one piece.
constexpr std::size_t kMaxLineBytes = 1023;
// The longest domain name in its dotted text form.
constexpr std::size_t kMaxZoneBytes = 253;

bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Four dot-separated numbers of one to three digits, each at most 255. Leading zeros are dnsmasq's
// to read.
bool is_ipv4_text(std::string_view text) {
    int parts = 0;
    while (true) {
        const auto dot = text.find('.');
        const auto part = text.substr(0, dot);
        if (part.size() > 3 || !all_digits(part) || std::stoi(std::string(part)) > 255) return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    return parts == 4;
}

bool is_ipv6_text(std::string_view text) {
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return false;
    in6_addr addr{};
    return ::inet_pton(AF_INET6, std::string(text).c_str(), &addr) == 1;
}

// The longest interface name the kernel keeps (IFNAMSIZ less its terminating NUL).
constexpr std::size_t kMaxIfaceBytes = 15;

// An interface name as the daemon takes it anywhere, or a VLAN of one ("em0.5"): each dotted part
// such a name.
bool is_interface_text(std::string_view text) {
    if (text.size() > kMaxIfaceBytes) return false;
    while (true) {
        const auto dot = text.find('.');
        if (!utils::validate_interface_name(text.substr(0, dot))) return false;
        if (dot == std::string_view::npos) return true;
        text.remove_prefix(dot + 1);
    }
}

bool is_port_text(std::string_view text) {
    return text.size() <= 5 && all_digits(text) && std::stoul(std::string(text)) <= 65535;
}

// An address of an upstream or of its source: IPv4, or IPv6 with an optional "%interface" scope
// (dnsmasq's own check refuses a scope that names no interface of the host).
bool is_address_text(std::string_view text) {
    if (is_ipv4_text(text)) return true;
    const auto percent = text.find('%');
    if (percent != std::string_view::npos && !is_interface_text(text.substr(percent + 1))) return false;
    return is_ipv6_text(text.substr(0, percent));
}

// "address" or "address#port".
bool is_address_port(std::string_view text) {
    const auto hash = text.find('#');
    if (hash != std::string_view::npos && !is_port_text(text.substr(hash + 1))) return false;
    return is_address_text(text.substr(0, hash));
}

// The upstream forms of dnsmasq's "server=" that name one server by its address:
// address[#port][@interface][@source[#port]]. A single "@" part is a source when it is an address,
// else an interface, as dnsmasq reads it. Nothing else fits: no blank, no '/', ',' or line break,
// so the text stays one value of one line.
bool is_upstream_form(std::string_view text) {
    const auto first = text.find('@');
    if (!is_address_port(text.substr(0, first))) return false;
    if (first == std::string_view::npos) return true;
    const auto rest = text.substr(first + 1);
    const auto second = rest.find('@');
    if (second == std::string_view::npos) return is_interface_text(rest) || is_address_port(rest);
    return is_interface_text(rest.substr(0, second)) && is_address_port(rest.substr(second + 1));
}

// The upstream's own address (before any '#', '@'), when it is given without a port: dnsmasq then
// asks port 53 of that address, whatever interface or source it goes through.
std::string_view address_without_port(std::string_view text) {
    const auto end = text.find_first_of("#@");
    if (end != std::string_view::npos && text[end] == '#') return {};
    return text.substr(0, end);
}

// A domain as the zone field of "server=/zone/upstream": letters, digits, '-', '_', '.' and the
// '*' of a wildcard label. Anything else could end the field or the line, start a comment or
// open a quoted string.
bool is_zone_form(std::string_view text) {
    if (text.size() > kMaxZoneBytes) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
               c == '.' || c == '*';
    });
}

std::optional<std::string> check_upstream(std::string_view field, const std::string& upstream) {
    if (!is_upstream_form(upstream)) {
        return fmt::format(
            "{}: upstream '{}' is not an address as dnsmasq's server= takes it "
            "(address[#port][@interface][@source[#port]], IPv6 with an optional %interface)",
            field, utils::shown_value(upstream));
    }
    if (auto addr = json::Ipv4Address::parse(address_without_port(upstream)); addr && addr->octets[0] == 127) {
        return fmt::format("Upstream {} points at the forwarder itself", utils::shown_value(upstream));
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> check_dns_texts(const DnsData& data) {
    for (std::size_t i = 0; i < data.default_upstream.size(); ++i) {
        if (auto problem = check_upstream(fmt::format("default_upstream[{}]", i), data.default_upstream[i])) {
            return problem;
        }
    }
    for (std::size_t i = 0; i < data.zones.size(); ++i) {
        const auto& zone = data.zones[i];
        // An empty zone passes: "server=//X" is dnsmasq's own form for every name without a dot.
        if (!is_zone_form(zone.zone)) {
            return fmt::format(
                "zones[{}].zone: '{}' is not a domain (letters, digits, '-', '_', '.', '*'; at most {} bytes)", i,
                utils::shown_value(zone.zone), kMaxZoneBytes);
        }
        for (std::size_t j = 0; j < zone.upstream.size(); ++j) {
            if (auto problem = check_upstream(fmt::format("zones[{}].upstream[{}]", i, j), zone.upstream[j])) {
                return problem;
            }
        }
    }
    return std::nullopt;
}

std::optional<std::string> check_dnsmasq_lines(std::string_view text) {
    std::size_t number = 1;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const auto line = text.substr(0, end);
        if (line.size() > kMaxLineBytes) {
            return fmt::format("dnsmasq.conf line {} is {} bytes long, dnsmasq reads at most {} bytes per line: {}",
                               number, line.size(), kMaxLineBytes, utils::shown_value(line));
        }
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
        ++number;
    }
    return std::nullopt;
}

std::string render_dnsmasq_config(const config::DnsSettings& settings, const DnsData& data,
                                  std::string_view pid_file) {
    std::string out;
    out += "no-resolv\n";
    out += "listen-address=127.0.0.1\n";
    out += fmt::format("port={}\n", settings.port);
    out += fmt::format("cache-size={}\n", settings.cache_size);
    out += fmt::format("pid-file={}\n", pid_file);
    if (data.log_level == LogLevel::Debug) out += "log-queries\n";
    for (const auto& upstream : data.default_upstream) out += fmt::format("server={}\n", upstream);
    for (const auto& zone : data.zones) {
        for (const auto& upstream : zone.upstream) out += fmt::format("server=/{}/{}\n", zone.zone, upstream);
    }
    return out;
}

std::string render_dns_anchor_rules(std::string_view iface, std::uint16_t port) {
    return fmt::format(
        "rdr on {0} proto udp from any to any port 53 tag {2} -> 127.0.0.1 port {1}\n"
        "pass in on {0} proto udp from any to 127.0.0.1 port {1} tagged {2} keep state\n",
        iface, port, kTag);
}

}  // namespace zelkor::dns
