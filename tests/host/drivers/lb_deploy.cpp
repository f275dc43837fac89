// One load-balancer deploy on the host's real paths, haproxy and pfctl: reads an LbData (LKG form)
// from the file given as argument and prints "done: TEXT" or "error KIND: TEXT" on standard output;
// log events go to standard error.
//
// --fail-show-info N puts a proxy in front of the admin socket that drops its first N connections
// unanswered, as a haproxy too busy to answer would; the deploy asks through the proxy.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>

#include <spdlog/sinks/stdout_sinks.h>

#include "lb/deploy.hpp"
#include "lb/model/records.hpp"
#include "pf/pfctl.hpp"
#include "utils/log.hpp"

namespace {

using namespace zelkor;

constexpr const char* kProxySocket = "/tmp/zelkor-lb-admin-proxy.sock";

sockaddr_un unix_address(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    return addr;
}

void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n <= 0) return;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Hands each connection's one request to haproxy's socket and its answer back, after dropping the
// first `drops` connections at once.
class AdminProxy {
public:
    AdminProxy(std::string upstream, int drops) : upstream_(std::move(upstream)), drops_(drops) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_un addr = unix_address(kProxySocket);
        ::unlink(kProxySocket);
        if (::bind(listener_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 16) != 0) {
            std::perror("admin proxy");
            std::exit(2);
        }
        std::thread([this] { serve(); }).detach();
    }

private:
    void serve() {
        for (;;) {
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            if (drops_ > 0) {
                --drops_;
                ::close(client);
                continue;
            }
            std::string request;
            char buf[4096];
            while (request.find('\n') == std::string::npos) {
                const ssize_t n = ::read(client, buf, sizeof buf);
                if (n <= 0) break;
                request.append(buf, static_cast<std::size_t>(n));
            }
            const int up = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const sockaddr_un addr = unix_address(upstream_);
            if (::connect(up, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
                write_all(up, request);
                for (;;) {
                    const ssize_t n = ::read(up, buf, sizeof buf);
                    if (n <= 0) break;
                    write_all(client, std::string_view(buf, static_cast<std::size_t>(n)));
                }
            }
            ::close(up);
            ::close(client);
        }
    }

    std::string upstream_;
    std::atomic<int> drops_;
    int listener_ = -1;
};

std::string_view kind_name(lb::LbError::Kind kind) {
    switch (kind) {
        case lb::LbError::Kind::HaproxyNotAvailable: return "HaproxyNotAvailable";
        case lb::LbError::Kind::InvalidInput: return "InvalidInput";
        case lb::LbError::Kind::Pf: return "Pf";
        case lb::LbError::Kind::Other: break;
    }
    return "Other";
}

}  // namespace

int main(int argc, char** argv) {
    log::outputs()->add_sink(std::make_shared<spdlog::sinks::stderr_sink_mt>());
    if (argc != 2 && !(argc == 4 && std::string_view(argv[2]) == "--fail-show-info")) {
        std::fprintf(stderr, "usage: %s LBDATA.json [--fail-show-info N]\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1]);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto data = lb::parse_lb_data(text);
    if (!data) {
        std::fprintf(stderr, "%s: %s\n", argv[1], data.error().c_str());
        return 2;
    }

    lb::LbHost host;
    if (argc == 4) {
        static AdminProxy proxy(host.paths.socket, std::atoi(argv[3]));
        host.paths.socket = kProxySocket;
    }
    pf::Pfctl pfctl;
    const auto out = lb::deploy_lb(pfctl, *data, host);
    if (out) {
        std::printf("done: %s\n", out->c_str());
    } else {
        std::printf("error %s: %s\n", std::string(kind_name(out.error().kind)).c_str(),
                    lb::display_lb_error(out.error()).c_str());
    }
    std::fflush(stdout);
    return 0;
}
