#include "dns/config_text.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "dns/paths.hpp"
#include "json/ipv4.hpp"

namespace zelkor::dns {
namespace {

// dnsmasq reads its file in pieces of 1024 bytes: the rest of a longer line is read as a line of
// its own, so a line with its line feed must fit in one piece.
constexpr std::size_t kMaxLineBytes = 1023;
// The longest domain name in its dotted text form.
constexpr std::size_t kMaxZoneBytes = 253;
// How much of a refused text a message repeats.
constexpr std::size_t kShownBytes = 64;

// A refused text as a message shows it: cut short, control and non-ASCII bytes escaped, so that
// a hostile text can neither flood a reply nor break a log line.
std::string shown(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size() && i < kShownBytes; ++i) {
        const auto u = static_cast<unsigned char>(text[i]);
        if (u < 0x20 || u >= 0x7f || u == '\\') {
            out += fmt::format("\\x{:02x}", u);
        } else {
            out += text[i];
        }
    }
    if (text.size() > kShownBytes) out += fmt::format("... ({} bytes)", text.size());
    return out;
}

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

// An upstream as dnsmasq's "server=" takes it and nothing more: an IPv4 or IPv6 address,
// optionally followed by "#" and a port.
bool is_upstream_form(std::string_view text) {
    const auto hash = text.find('#');
    const auto address = text.substr(0, hash);
    if (hash != std::string_view::npos) {
        const auto port = text.substr(hash + 1);
        if (port.size() > 5 || !all_digits(port) || std::stoul(std::string(port)) > 65535) return false;
    }
    return is_ipv4_text(address) || is_ipv6_text(address);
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
    if (auto addr = json::Ipv4Address::parse(upstream); addr && addr->octets[0] == 127) {
        return fmt::format("Upstream {} points at the forwarder itself", upstream);
    }
    if (!is_upstream_form(upstream)) {
        return fmt::format("{}: upstream '{}' is not an IPv4 or IPv6 address with an optional #port", field,
                           shown(upstream));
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
        if (!is_zone_form(zone.zone)) {
            return fmt::format(
                "zones[{}].zone: '{}' is not a domain (letters, digits, '-', '_', '.', '*'; at most {} bytes)", i,
                shown(zone.zone), kMaxZoneBytes);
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
                               number, line.size(), kMaxLineBytes, shown(line));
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
