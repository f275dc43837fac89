#pragma once
// Debian's dnsmasq for the tests that check texts with the real program or run it in a scratch
// directory, and a free port for it to listen on.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <string>

#include "../support/build_paths.hpp"
#include "../support/temp_dir.hpp"

#include "dns/paths.hpp"
#include "utils/command.hpp"

namespace zelkor::testing {

inline const std::string kDnsmasq = "/usr/sbin/dnsmasq";
inline const std::string kGoldenDir = std::string(ZELKOR_HOST_DIR) + "/../dns/golden";

inline bool port_bindable(int type, std::uint16_t port) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// A port dnsmasq can listen on: free for UDP and for TCP (it takes both), and below the kernel's
// range of ephemeral ports, so that no connection another test opens meanwhile is given it as its
// own port. A port the kernel hands out (bind to port 0) is often taken for TCP by the time
// dnsmasq starts on a busy machine.
inline std::uint16_t free_dnsmasq_port() {
    int ephemeral_low = 32768;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeral_low;
    static thread_local std::mt19937 pick{std::random_device{}()};
    std::uniform_int_distribution<int> below(ephemeral_low / 2, ephemeral_low - 1);
    for (;;) {
        const auto port = static_cast<std::uint16_t>(below(pick));
        if (port_bindable(SOCK_DGRAM, port) && port_bindable(SOCK_STREAM, port)) return port;
    }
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
