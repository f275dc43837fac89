/*
 * Renders a DhcpError as text: fixed for a missing dhcpd, else its own.
 */
#include "dhcp/error.hpp"

namespace zelkor::dhcp {

std::string display_dhcp_error(const DhcpError& err) {
    if (err.kind == DhcpError::Kind::DhcpdNotAvailable) return "dhcpd not available";
    return err.text;
}

}  // namespace zelkor::dhcp
