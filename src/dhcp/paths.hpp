#pragma once
// Where the DHCP server lives on the gateway. The daemon always uses the defaults; tests point
// them into a scratch directory.

#include <string>
#include <string_view>

#include "utils/command_runner.hpp"

namespace zelkor::dhcp {

inline constexpr std::string_view kLogTarget = "zelkor_edge_daemon::dhcp";
inline constexpr const char* kAnchor = "dhcp";

struct DhcpPaths {
    std::string program = "/usr/local/sbin/dhcpd";
    std::string config = "/var/zelkor/dhcpd.conf";  // what dhcpd runs on, and the LKG copy
    std::string pid_file = "/var/run/dhcpd.pid";
    std::string anchor_tmp = "/tmp/zelkor_dhcp_pass.tmp";

    // What runs the probes of its process (ps, kill); tests hand a fake.
    utils::CommandRunner runner = utils::system_command_runner();

    std::string candidate() const { return config + ".tmp"; }
    // The record of the dhcpd the daemon started: its pid and the file it read (service::ServedRecord).
    std::string started_record() const { return pid_file + ".started"; }
};

}  // namespace zelkor::dhcp
