#pragma once
// The error of the DHCP server's deploy and of the lease query.

#include <string>
#include <utility>

namespace zelkor::dhcp {

struct DhcpError {
    enum class Kind {
        DhcpdNotAvailable,  // the program is missing
        Deploy,             // a deploy step failed
        LeaseFile,          // the lease file could not be read
    };
    Kind kind = Kind::Deploy;
    std::string text;  // empty for DhcpdNotAvailable

    static DhcpError dhcpd_not_available() { return {Kind::DhcpdNotAvailable, {}}; }
    static DhcpError deploy(std::string text) { return {Kind::Deploy, std::move(text)}; }
    static DhcpError lease_file(std::string text) { return {Kind::LeaseFile, std::move(text)}; }
};

// "dhcpd not available", or the carried text.
std::string display_dhcp_error(const DhcpError& err);

}  // namespace zelkor::dhcp
