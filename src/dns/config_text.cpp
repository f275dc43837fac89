#include "dns/config_text.hpp"

#include <fmt/format.h>

#include "dns/paths.hpp"
#include "json/ipv4.hpp"

namespace zelkor::dns {
namespace {

// A control character (NUL and line breaks included) would end or corrupt the line; a '/' would
// end the zone field of "server=/zone/upstream" and forward a further domain.
bool unsafe_text(std::string_view text) {
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f || c == '/') return true;
    }
    return false;
}

std::optional<std::string> check_upstream(const std::string& upstream) {
    if (auto addr = json::Ipv4Address::parse(upstream); addr && addr->octets[0] == 127) {
        return fmt::format("Upstream {} points at the forwarder itself", upstream);
    }
    if (unsafe_text(upstream)) {
        return fmt::format("Upstream {} must not contain a line break, a control character or '/'", upstream);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> check_dns_texts(const DnsData& data) {
    for (const auto& upstream : data.default_upstream) {
        if (auto problem = check_upstream(upstream)) return problem;
    }
    for (const auto& zone : data.zones) {
        if (unsafe_text(zone.zone)) {
            return fmt::format("Zone {} must not contain a line break, a control character or '/'", zone.zone);
        }
        for (const auto& upstream : zone.upstream) {
            if (auto problem = check_upstream(upstream)) return problem;
        }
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
