#pragma once
// The pure half of a DHCP deploy: the scope checks, option 121 and the text of dhcpd.conf.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "config/config.hpp"
#include "dhcp/records.hpp"

namespace zelkor::dhcp {

// The text of the first failed check, in scope order; nothing when every scope passes.
std::optional<std::string> validate_dhcp_data(const DhcpData& data);

// "a.b.c.d/len" with no host bits set: the network as a 32-bit number and the prefix length.
tl::expected<std::pair<std::uint32_t, std::uint8_t>, std::string> parse_cidr(std::string_view text);
// The RFC 3442 payload of DHCP option 121, at most 255 bytes.
tl::expected<std::vector<std::uint8_t>, std::string> encode_classless_routes(const std::vector<ClasslessRoute>& routes);
// The interfaces of the scopes, first appearance first, without repeats.
std::vector<std::string> unique_ifaces(const std::vector<DhcpScope>& scopes);

// For data that passed validate_dhcp_data.
std::string render_dhcpd_config(const config::DhcpSettings& settings, const DhcpData& data);
// The pass rules of the anchor "dhcp": DHCP on every served interface.
std::string render_dhcp_anchor_rules(const std::vector<DhcpScope>& scopes);

}  // namespace zelkor::dhcp
