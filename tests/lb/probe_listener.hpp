#pragma once
// A loopback TCP listener for the member probes: answers every connection with a canned reply
// (or nothing) and keeps what each client sent.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zelkor::lb::fixtures {

class ProbeListener {
public:
    // `reply` is sent after the request has been read; `silent` sends nothing and holds the
    // connection open until the listener goes.
    explicit ProbeListener(std::string reply, bool v6 = false, bool silent = false)
        : reply_(std::move(reply)), silent_(silent) {
        fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage addr{};
        socklen_t len = 0;
        if (v6) {
            auto& a = reinterpret_cast<sockaddr_in6&>(addr);
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_loopback;
            len = sizeof a;
        } else {
            auto& a = reinterpret_cast<sockaddr_in&>(addr);
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof a;
        }
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len);
        ::listen(fd_, 64);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6&>(addr).sin6_port : reinterpret_cast<sockaddr_in&>(addr).sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~ProbeListener() {
        stop_ = true;
        thread_.join();
        for (int c : held_) ::close(c);
        ::close(fd_);
    }

    std::uint16_t port() const { return port_; }
    std::vector<std::string> requests() {
        std::lock_guard lock(mu_);
        return requests_;
    }
    int connections() const { return connections_; }
    // The count once it reaches `at_least`, or after 2 s: a client's connect completes in the
    // kernel before this thread gets round to accepting it.
    int connections_reaching(int at_least) const {
        for (int i = 0; i < 200 && connections_ < at_least; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return connections_;
    }

private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            ++connections_;
            std::string got;
            char buf[1024];
            for (;;) {  // up to the empty line, or the client's end / a quiet 200 ms
                pollfd q{c, POLLIN, 0};
                if (::poll(&q, 1, 200) <= 0) break;
                const ssize_t n = ::read(c, buf, sizeof buf);
                if (n <= 0) break;
                got.append(buf, static_cast<std::size_t>(n));
                if (got.find("\r\n\r\n") != std::string::npos) break;
            }
            {
                std::lock_guard lock(mu_);
                requests_.push_back(got);
            }
            if (silent_) {
                held_.push_back(c);
                continue;
            }
            if (!reply_.empty()) (void)!::write(c, reply_.data(), reply_.size());
            ::close(c);
        }
    }

    std::string reply_;
    bool silent_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::mutex mu_;
    std::vector<std::string> requests_;
    std::vector<int> held_;
    std::thread thread_;
};

// A loopback port with nothing listening on it.
inline std::uint16_t closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

}  // namespace zelkor::lb::fixtures
