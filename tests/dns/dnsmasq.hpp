#pragma once
// Debian's dnsmasq for the tests that check texts with the real program or run it in a scratch
// directory, and a free UDP port on loopback for it.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "../support/build_paths.hpp"
#include "../support/temp_dir.hpp"

#include "dns/paths.hpp"
#include "utils/command.hpp"

namespace zelkor::testing {

inline const std::string kDnsmasq = "/usr/sbin/dnsmasq";
inline const std::string kGoldenDir = std::string(ZELKOR_HOST_DIR) + "/../dns/golden";

inline std::uint16_t free_udp_port() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

inline dns::DnsPaths scratch_dns_paths(const TempDir& dir) {
    return dns::DnsPaths{kDnsmasq, dir.file("dnsmasq.conf"), dir.file("dnsmasq.pid"), dir.file("rdr_dns.tmp")};
}

// dnsmasq's own check of a configuration text; empty when it passes, else what it said.
inline std::string dnsmasq_test(const TempDir& dir, const std::string& text) {
    const std::string path = dir.write("check.conf", text);
    auto out = utils::run_command_output({kDnsmasq, {"--test", "-C", path}});
    if (!out) return "cannot run dnsmasq";
    return out->code == 0 ? "" : out->stderr_text + out->stdout_text;
}

}  // namespace zelkor::testing
