/*
 * Checks route texts before they become /sbin/route arguments: is_ipv4_network parses the prefix
 * length by hand and refuses host bits, and validate_routes gathers one problem per bad route.
 */
#include "routes/validate.hpp"

#include <fmt/format.h>

#include "json/ipv4.hpp"
#include "utils/problems.hpp"
#include "utils/secret_text.hpp"

namespace zelkor::routes {

bool is_ipv4_network(std::string_view text) {
    const auto slash = text.find('/');
    if (slash == std::string_view::npos) return false;
    const auto addr = json::Ipv4Address::parse(text.substr(0, slash));
    const std::string_view len_text = text.substr(slash + 1);
    if (!addr || len_text.empty() || len_text.size() > 2) return false;
    // A two-digit length may not start with 0, so "08" and "00" are refused while "0" passes.
    if (len_text.size() == 2 && len_text[0] == '0') return false;
    unsigned len = 0;
    for (char c : len_text) {
        if (c < '0' || c > '9') return false;
        len = len * 10 + static_cast<unsigned>(c - '0');
    }
    if (len > 32) return false;
    std::uint32_t value = 0;
    for (auto octet : addr->octets) value = (value << 8) | octet;
    const std::uint32_t host_mask = len == 0 ? 0xffffffffu : (len == 32 ? 0u : (0xffffffffu >> len));
    return (value & host_mask) == 0;
}

std::optional<std::string> validate_routes(const std::vector<StaticRoute>& routes) {
    utils::ProblemList problems;
    auto add = [&](const StaticRoute& r, std::string_view why) {
        problems.add([&] {
            return fmt::format("Invalid route {} via {}: {}", utils::shown_value(r.network),
                               utils::shown_value(r.gateway), why);
        });
    };
    for (const auto& r : routes) {
        if (!is_ipv4_network(r.network)) {
            add(r, "network must be an IPv4 network in CIDR form without host bits");
        } else if (!json::Ipv4Address::parse(r.gateway)) {
            add(r, "gateway must be an IPv4 address");
        }
    }
    return problems.joined();
}

}  // namespace zelkor::routes
