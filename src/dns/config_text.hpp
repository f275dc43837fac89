#pragma once
// dnsmasq.conf and the pf anchor "dns", rendered from the desired configuration; and the checks a
// configuration must pass before any of its texts is written into dnsmasq.conf.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "dns/records.hpp"

namespace zelkor::dns {

// The first problem of the upstream and zone texts, or nothing: an upstream that is not one of
// the address forms of dnsmasq's server= (address[#port][@interface][@source[#port]], IPv6 with an
// optional %interface), an upstream in 127.0.0.0/8 without a port (the forwarder would ask
// itself) or a zone that is not a domain. An empty zone is taken: it gives "server=//X", which
// dnsmasq reads as every name without a dot. The message names the field.
std::optional<std::string> check_dns_texts(const DnsData& data);

// The first line of a rendered dnsmasq.conf that dnsmasq would read as two, or nothing.
std::optional<std::string> check_dnsmasq_lines(std::string_view text);

std::string render_dnsmasq_config(const config::DnsSettings& settings, const DnsData& data,
                                  std::string_view pid_file = "/var/run/dnsmasq.pid");
std::string render_dns_anchor_rules(std::string_view iface, std::uint16_t port);

}  // namespace zelkor::dns
