/*
 * Checks a WafData before anything is written. validate_waf tests the global fields first, then
 * each site in list order, and returns the first problem with the index of its site. One set of
 * (interface, address, port) endpoints is shared by all sites, so a clash with any earlier site is
 * caught. Text that comes from the controller is shown only through utils::shown_value.
 * check_worker_count is a separate check that depends on the host and is run on a configuration
 * that has already passed validate_waf.
 */
#include "waf/validate.hpp"

#include <arpa/inet.h>

#include <cstdint>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "json/ipv4.hpp"
#include "json/text.hpp"
#include "utils/fs.hpp"
#include "utils/secret_text.hpp"
#include "utils/text.hpp"

namespace zelkor::waf {
namespace {

using Endpoint = std::tuple<std::string, std::string, std::uint16_t>;

// nginx reads a parameter of at most 4094 bytes ("too long parameter" beyond), and leading zeros
// can make a number text of any length.
constexpr std::size_t kMaxNginxParameterBytes = 4094;

// "0" is refused by the n >= 1 test; the length cap comes before the parse, so an overlong
// zero-padded text never reaches it.
bool valid_worker_processes(const std::string& text) {
    if (text == "auto") return true;
    if (text.size() > kMaxNginxParameterBytes) return false;
    const auto n = utils::parse_unsigned(text, 65535);
    return n && *n >= 1;
}

// inet_pton returns 1 only for a well-formed IPv6 text; the result only chooses which message
// check_addr returns.
bool is_ipv6(const std::string& text) {
    in6_addr addr{};
    return ::inet_pton(AF_INET6, text.c_str(), &addr) == 1;
}

// The proxy target and the redirect are IPv4 forms: an IPv6 address is refused here rather than
// by nginx's check or pfctl halfway through the deploy.
std::optional<std::string> check_addr(const std::string& addr) {
    if (json::Ipv4Address::parse(addr)) return std::nullopt;
    if (is_ipv6(addr)) return fmt::format("IPv6 address {} is not supported, only IPv4", addr);
    // The text is the controller's, unchecked: cut short, and never a key sent in the wrong place.
    return fmt::format("invalid IP address: {}", utils::shown_value(addr));
}

// Only 0 is refused; any other 16-bit port passes here, and clashes are found later through the
// endpoint set.
std::optional<std::string> check_port(std::uint16_t port) {
    if (port == 0) return std::string("port must be non-zero");
    return std::nullopt;
}

// A certificate or key made only of whitespace counts as empty.
bool blank(const std::string& text) { return utils::trim(text).empty(); }

// Order of checks: interface name, listen, backend, then the TLS fields, and only after those the
// endpoint uniqueness. Endpoints are inserted only once the site's own fields have passed.
std::optional<std::string> check_site(std::size_t i, const WafSite& site, std::set<Endpoint>& endpoints) {
    if (auto st = utils::validate_interface_name(site.iface); !st) {
        return fmt::format("site {}: {}", i, st.error().message);
    }
    if (auto e = check_addr(site.listen.addr)) return fmt::format("site {} listen: {}", i, *e);
    if (auto e = check_port(site.listen.port)) return fmt::format("site {} listen: {}", i, *e);
    if (auto e = check_addr(site.backend.addr)) return fmt::format("site {} backend: {}", i, *e);
    if (auto e = check_port(site.backend.port)) return fmt::format("site {} backend: {}", i, *e);
    if (site.tls) {
        if (auto e = check_port(site.tls->port)) return fmt::format("site {} tls: {}", i, *e);
        if (blank(site.tls->certificate.pem_encoded)) return fmt::format("site {} tls: empty certificate", i);
        if (blank(site.tls->private_key)) return fmt::format("site {} tls: empty private_key", i);
    }
    // The key includes the interface, so the same address and port on two different interfaces is
    // allowed; two sites on one interface both listening on port 80 of one address fail at the
    // second.
    if (!endpoints.emplace(site.iface, site.listen.addr, site.listen.port).second) {
        return fmt::format("site {}: duplicate listen endpoint {}:{} on {}", i, site.listen.addr, site.listen.port,
                           site.iface);
    }
    if (site.tls) {
        // Checked before insertion so that this case gets its own message instead of the generic
        // duplicate-endpoint text.
        if (site.tls->port == site.listen.port) {
            return fmt::format("site {}: tls.port {} equals listen.port on {}", i, site.tls->port, site.iface);
        }
        if (!endpoints.emplace(site.iface, site.listen.addr, site.tls->port).second) {
            return fmt::format("site {}: duplicate tls endpoint {}:{} on {}", i, site.listen.addr, site.tls->port,
                               site.iface);
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> validate_waf(const WafData& data) {
    // 0 and 5 are both refused.
    if (data.paranoia_level < 1 || data.paranoia_level > 4) {
        return fmt::format("paranoia_level must be in 1..4, got {}", data.paranoia_level);
    }
    if (!valid_worker_processes(data.worker_processes)) {
        return fmt::format("worker_processes must be \"auto\" or a positive number, got {}",
                           json::quote_debug(utils::shown_value(data.worker_processes)));
    }
    // The cap keeps the local ports inside a fixed band: the last site, index 63, uses 8206 and
    // 8207.
    if (data.sites.size() > kMaxSites) {
        return fmt::format("too many sites: {} ( max {} )", data.sites.size(), kMaxSites);
    }
    std::set<Endpoint> endpoints;
    // Stops at the first failing site; later sites are not checked.
    for (std::size_t i = 0; i < data.sites.size(); ++i) {
        if (auto e = check_site(i, data.sites[i], endpoints)) return e;
    }
    return std::nullopt;
}

std::optional<std::string> check_worker_count(const WafData& data, unsigned cpus) {
    // "auto" is nginx's own count, which follows the processors it may run on.
    if (cpus == 0 || data.worker_processes == "auto") return std::nullopt;
    // With 4 processors, "4" passes and "8" is refused; a text the parse rejects is also refused.
    const auto n = utils::parse_unsigned(data.worker_processes, 65535);
    if (n && *n <= cpus) return std::nullopt;
    return fmt::format("worker_processes must be \"auto\" or at most the {} processors of this host, got {}", cpus,
                       json::quote_debug(utils::shown_value(data.worker_processes)));
}

}  // namespace zelkor::waf
