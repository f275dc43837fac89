#pragma once
// A stand-in for haproxy's admin socket: it accepts on a UNIX socket, reads one request line,
// records it and answers with a canned text (then closes), or holds the connection open without
// a word to play a wedged haproxy.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zelkor::testing {

class FakeAdminSocket {
public:
    FakeAdminSocket(std::string path, std::string answer, bool wedged = false)
        : path_(std::move(path)), answer_(std::move(answer)), wedged_(wedged) {
        listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
        ::unlink(path_.c_str());
        if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listen_fd_, 16) != 0) {
            throw std::runtime_error("fake admin socket: bind/listen failed");
        }
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeAdminSocket() {
        stop_ = true;
        thread_.join();
        ::close(listen_fd_);
        ::unlink(path_.c_str());
    }
    FakeAdminSocket(const FakeAdminSocket&) = delete;
    FakeAdminSocket& operator=(const FakeAdminSocket&) = delete;

    std::vector<std::string> requests() {
        std::lock_guard lock(mu_);
        return requests_;
    }

private:
    bool wait(int fd, short events) {
        while (!stop_) {
            pollfd p{fd, events, 0};
            if (::poll(&p, 1, 20) > 0) return true;
        }
        return false;
    }

    void serve() {
        while (wait(listen_fd_, POLLIN)) {
            const int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::string request;
            char buf[4096];
            while (request.find('\n') == std::string::npos && wait(c, POLLIN)) {
                const ssize_t n = ::read(c, buf, sizeof buf);
                if (n <= 0) break;
                request.append(buf, static_cast<std::size_t>(n));
            }
            {
                std::lock_guard lock(mu_);
                requests_.push_back(request);
            }
            if (wedged_) {
                while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            } else {
                std::size_t sent = 0;
                while (sent < answer_.size()) {
                    const ssize_t n = ::send(c, answer_.data() + sent, answer_.size() - sent, MSG_NOSIGNAL);
                    if (n <= 0) break;
                    sent += static_cast<std::size_t>(n);
                }
            }
            ::close(c);
        }
    }

    std::string path_;
    std::string answer_;
    bool wedged_;
    int listen_fd_ = -1;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

}  // namespace zelkor::testing
