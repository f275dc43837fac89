#pragma once
// Where the DNS forwarder lives on the gateway. The daemon always uses the defaults; tests point
// them into a scratch directory.

#include <string>
#include <string_view>

#include "utils/command_runner.hpp"

namespace zelkor::dns {

inline constexpr std::string_view kLogTarget = "zelkor_edge_daemon::dns";
inline constexpr const char* kAnchor = "dns";
inline constexpr const char* kTag = "zelkor_dns";

struct DnsPaths {
    std::string program = "/usr/local/sbin/dnsmasq";
    std::string config = "/var/zelkor/dnsmasq.conf";  // what dnsmasq runs on, and the LKG copy
    std::string pid_file = "/var/run/dnsmasq.pid";
    std::string anchor_tmp = "/tmp/zelkor_rdr_dns.tmp";

    // What runs the probes of its process (ps, kill); tests hand a fake.
    utils::CommandRunner runner = utils::system_command_runner();

    std::string candidate() const { return config + ".tmp"; }
    // The record of the dnsmasq the daemon started: its pid and the file it read (service::ServedRecord).
    std::string started_record() const { return pid_file + ".started"; }
};

}  // namespace zelkor::dns
