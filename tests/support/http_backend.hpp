#pragma once
// Plain HTTP/1.0 on loopback for the end-to-end tests: a backend thread that answers every request
// with 200 and a fixed body, a one-shot GET, and the few process helpers the daemon's reload and
// restore tests share.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

namespace zelkor::testing {

inline sockaddr_in loopback_address(const char* address, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &a.sin_addr);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    return a;
}

// A TCP port on `address` that nothing listens on now.
inline int free_tcp_port(const char* address) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback_address(address, 0);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// An HTTP server on 127.0.0.1 at `port` (0: a free one) that answers every request with 200 and
// `body`. It can be stopped (its port then refuses connections) and started again on the same port.
class TestBackend {
public:
    explicit TestBackend(std::string body = "backend", int port = 0) : body_(std::move(body)), port_(port) { start(); }
    ~TestBackend() { stop(); }
    TestBackend(const TestBackend&) = delete;
    TestBackend& operator=(const TestBackend&) = delete;

    int port() const { return port_; }
    int requests() const { return requests_.load(); }

    void start() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a = loopback_address("127.0.0.1", port_);
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 64) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            ::close(fd_);
            fd_ = -1;
            throw std::runtime_error("test backend: cannot listen");
        }
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    void stop() {
        if (fd_ < 0) return;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
        fd_ = -1;
    }

private:
    void serve() {
        for (;;) {
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            std::string req;
            char buf[4096];
            while (req.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::read(c, buf, sizeof buf);
                if (n <= 0) break;
                req.append(buf, static_cast<std::size_t>(n));
            }
            ++requests_;
            const std::string reply = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
                                      "\r\nConnection: close\r\n\r\n" + body_;
            (void)!::write(c, reply.data(), reply.size());
            ::close(c);
        }
    }

    std::string body_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<int> requests_{0};
    std::thread thread_;
};

struct HttpReply {
    int status = 0;  // 0: no answer
    std::string body;
};

// GET `path` at address:port with a limit (5 s unless given) on each read and write.
inline HttpReply http_request(const char* address, int port, const std::string& path = "/",
                              const std::string& host = "www.example.test",
                              std::chrono::seconds each = std::chrono::seconds(5)) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{static_cast<time_t>(each.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in a = loopback_address(address, port);
    HttpReply out;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        const std::string req = "GET " + path + " HTTP/1.0\r\nHost: " + host + "\r\nUser-Agent: zelkor-test\r\n\r\n";
        std::string resp;
        if (::write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
            char buf[4096];
            for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) resp.append(buf, static_cast<std::size_t>(n));
        }
        if (resp.rfind("HTTP/1.", 0) == 0 && resp.size() > 12) out.status = std::stoi(resp.substr(9, 3));
        if (const auto body = resp.find("\r\n\r\n"); body != std::string::npos) out.body = resp.substr(body + 4);
    }
    ::close(fd);
    return out;
}

// The body of a 200 answer to GET / at address:port, or empty.
inline std::string http_ok_body(const char* address, int port) {
    auto reply = http_request(address, port, "/", "lb.example.test");
    return reply.status == 200 ? std::move(reply.body) : std::string();
}

// A process that exists and is not a zombie.
inline bool alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Polls `done` every 50 ms until it holds or `limit` has passed; gives its last answer.
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    for (const auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

// A pid that no process has: a child that has been reaped.
inline pid_t dead_pid() {
    const pid_t p = ::fork();
    if (p == 0) ::_exit(0);
    ::waitpid(p, nullptr, 0);
    return p;
}

}  // namespace zelkor::testing
