#pragma once
// A TCP relay on loopback in front of a server port, which a test can turn into a black hole: from
// then on nothing passes either way and the connections stay open, as on a network path that
// drops everything. Neither end sees a close or a reset; only its own timers can tell. It can also
// be throttled toward the server, as a slow uplink is. Its segments are an Ethernet path's, not
// loopback's 64 KB.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zelkor::testing {

class TcpProxy {
public:
    // Relays every connection made to port() to 127.0.0.1:`target_port`. A `receive_buffer`
    // (octets, 0: the kernel's, which grows to megabytes) bounds what a client has in flight
    // toward the relay, as a slow path's bandwidth does: throttled, the client's octets are then
    // acknowledged a few segments at a time at the throttle's pace, not in the large steps in
    // which a big, slowly read socket frees its memory.
    explicit TcpProxy(int target_port, int receive_buffer = 0) : target_port_(target_port) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (listen_fd_ < 0) throw std::runtime_error("proxy: socket() failed");
        sockaddr_in addr = loopback(0);
        socklen_t len = sizeof addr;
        // Taken over by the accepted connections.
        ethernet_segments(listen_fd_);
        if (receive_buffer > 0) {
            ::setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        }
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0 ||
            ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            ::close(listen_fd_);
            throw std::runtime_error("proxy: cannot listen on loopback");
        }
        port_ = ntohs(addr.sin_port);
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
            ::close(listen_fd_);
            throw std::runtime_error("proxy: pipe2 failed");
        }
        wake_read_ = fds[0];
        wake_write_ = fds[1];
        thread_ = std::thread([this] { run(); });
    }

    ~TcpProxy() {
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
        }
        wake();
        thread_.join();
        for (auto& p : pairs_) {
            ::close(p.client);
            ::close(p.server);
        }
        ::close(listen_fd_);
        ::close(wake_read_);
        ::close(wake_write_);
    }

    TcpProxy(const TcpProxy&) = delete;
    TcpProxy& operator=(const TcpProxy&) = delete;

    int port() const { return port_; }

    // From now on passes at most `octets_per_second` toward the server, over all connections; 0
    // lifts the limit.
    void throttle_to_server(std::size_t octets_per_second) {
        std::lock_guard lock(mu_);
        to_server_rate_ = octets_per_second;
        wake();
    }

    // Stops forwarding, both ways and for every connection; returns once the relay has passed on
    // its last byte.
    void black_hole() {
        std::unique_lock lock(mu_);
        hole_requested_ = true;
        wake();
        holed_.wait(lock, [this] { return hole_open_; });
    }

private:
    // One relayed connection; `to_server` and `to_client` hold what was read and not yet passed on.
    struct Pair {
        int client = -1;
        int server = -1;
        std::string to_server;
        std::string to_client;
        bool client_done = false;  // end of file read from the client
        bool server_done = false;
    };

    static sockaddr_in loopback(int port) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        return addr;
    }

    static void ethernet_segments(int fd) {
        const int mss = 1460;
        ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof mss);
    }

    void wake() {
        const char byte = 1;
        [[maybe_unused]] const auto n = ::write(wake_write_, &byte, 1);
    }

    void accept_one() {
        const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0) return;
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (server >= 0) ethernet_segments(server);
        sockaddr_in addr = loopback(target_port_);
        if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            if (server >= 0) ::close(server);
            ::close(client);
            return;
        }
        ::fcntl(server, F_SETFL, ::fcntl(server, F_GETFL) | O_NONBLOCK);
        pairs_.push_back(Pair{client, server, {}, {}, false, false});
    }

    // Reads what `from` has, up to `most` octets, when `buffer` is empty; false once the connection
    // is to be dropped.
    static bool pull(int from, std::string& buffer, bool& done, int to, std::size_t most = 65536) {
        char chunk[65536];
        const ssize_t n = ::recv(from, chunk, std::min(sizeof chunk, most), MSG_DONTWAIT);
        if (n > 0) {
            buffer.append(chunk, static_cast<std::size_t>(n));
            return true;
        }
        if (n == 0) {
            done = true;
            ::shutdown(to, SHUT_WR);
            return true;
        }
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    }

    static bool push(int to, std::string& buffer) {
        const ssize_t n = ::send(to, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            buffer.erase(0, static_cast<std::size_t>(n));
            return true;
        }
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    }

    // A throttled relay reads at least this much at once: a small receive buffer's worth, all that
    // the socket holds, so that it frees its memory and opens the window again.
    static constexpr double kThrottledRead = 4096;

    // Adds what the throttle allows since the last turn; a limited burst, so that octets not
    // passed while nothing was waiting do not pass all at once later.
    void refill(std::size_t rate) {
        const auto now = std::chrono::steady_clock::now();
        if (rate == 0) {
            to_server_allowance_ = 65536;
        } else {
            const double elapsed = std::chrono::duration<double>(now - refilled_at_).count();
            to_server_allowance_ = std::min(to_server_allowance_ + elapsed * static_cast<double>(rate),
                                            std::max(static_cast<double>(rate) / 4, 2 * kThrottledRead));
        }
        refilled_at_ = now;
    }

    void run() {
        for (;;) {
            std::size_t rate = 0;
            {
                std::lock_guard lock(mu_);
                if (stopping_) return;
                if (hole_requested_ && !hole_open_) {
                    hole_open_ = true;
                    holed_.notify_all();
                }
                rate = to_server_rate_;
            }
            refill(rate);
            const bool may_pull_to_server = to_server_allowance_ >= kThrottledRead;
            // Each socket at most once: a client or server socket serves one direction to read
            // and the other to write.
            std::vector<pollfd> fds{{wake_read_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
            if (!hole_open_) {
                for (const auto& p : pairs_) {
                    short client_events = 0;
                    short server_events = 0;
                    if (p.to_server.empty() && !p.client_done && may_pull_to_server) client_events |= POLLIN;
                    if (!p.to_client.empty()) client_events |= POLLOUT;
                    if (p.to_client.empty() && !p.server_done) server_events |= POLLIN;
                    if (!p.to_server.empty()) server_events |= POLLOUT;
                    fds.push_back({p.client, client_events, 0});
                    fds.push_back({p.server, server_events, 0});
                }
            }
            // A throttle waiting for its allowance looks again soon.
            const int timeout = may_pull_to_server ? -1 : 10;
            if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) return;
            if (fds[0].revents != 0) {
                char buf[64];
                while (::read(wake_read_, buf, sizeof buf) > 0) {
                }
                continue;  // a black hole starts before anything more passes
            }
            if (!hole_open_) relay(fds);
            // After the relaying: the descriptors polled were those of the pairs before it.
            if (fds[1].revents != 0) accept_one();
        }
    }

    // Passes on what the poll found ready, and drops the pairs that have ended or failed.
    void relay(const std::vector<pollfd>& fds) {
        std::vector<Pair> kept;
        for (std::size_t i = 0; i < pairs_.size(); ++i) {
            Pair& p = pairs_[i];
            const short c = fds[2 + 2 * i].revents;
            const short s = fds[3 + 2 * i].revents;
            bool ok = ((c | s) & POLLERR) == 0;
            if (ok && (c & (POLLIN | POLLHUP)) && p.to_server.empty() && !p.client_done &&
                to_server_allowance_ >= kThrottledRead) {
                const auto most = static_cast<std::size_t>(to_server_allowance_);
                ok = pull(p.client, p.to_server, p.client_done, p.server, most);
                to_server_allowance_ -= static_cast<double>(p.to_server.size());
            }
            if (ok && (s & (POLLIN | POLLHUP)) && p.to_client.empty() && !p.server_done) {
                ok = pull(p.server, p.to_client, p.server_done, p.client);
            }
            if (ok && (s & POLLOUT) && !p.to_server.empty()) ok = push(p.server, p.to_server);
            if (ok && (c & POLLOUT) && !p.to_client.empty()) ok = push(p.client, p.to_client);
            if (ok && !(p.client_done && p.server_done && p.to_server.empty() && p.to_client.empty())) {
                kept.push_back(std::move(p));
            } else {
                ::close(p.client);
                ::close(p.server);
            }
        }
        pairs_.swap(kept);
    }

    int target_port_;
    int port_ = 0;
    int listen_fd_ = -1;
    int wake_read_ = -1;
    int wake_write_ = -1;
    std::vector<Pair> pairs_;  // the relay thread's
    double to_server_allowance_ = 0;  // the relay thread's: octets it may pass toward the server now
    std::chrono::steady_clock::time_point refilled_at_ = std::chrono::steady_clock::now();
    std::mutex mu_;
    std::condition_variable holed_;
    bool stopping_ = false;
    bool hole_requested_ = false;
    bool hole_open_ = false;  // written under mu_ by the relay thread, which alone reads it unlocked
    std::size_t to_server_rate_ = 0;  // octets a second; 0: unlimited
    std::thread thread_;
};

}  // namespace zelkor::testing
