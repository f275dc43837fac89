#pragma once
// A syslog socket of the test's own: a datagram socket that keeps every record sent to it. The
// stand-in host leads its private /dev/log here (tests/host/enter --syslog).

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

class SyslogCapture {
public:
    // Listens at `path` (a fresh name, short enough for a socket address).
    explicit SyslogCapture(std::string path) : path_(std::move(path)) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (path_.size() >= sizeof addr.sun_path) throw std::runtime_error("syslog socket path too long: " + path_);
        std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            throw std::runtime_error("cannot listen at " + path_);
        }
        // Read all the time: a sender whose records are not taken off the socket would block.
        reader_ = std::thread([this] { read_records(); });
    }
    ~SyslogCapture() {
        stop_ = true;
        reader_.join();
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    SyslogCapture(const SyslogCapture&) = delete;
    SyslogCapture& operator=(const SyslogCapture&) = delete;

    const std::string& path() const { return path_; }

    // Every record sent so far, as sent ("<PRI>timestamp ident[pid]: message"): also those still
    // waiting on the socket, so a record sent before the call is always there.
    std::vector<std::string> records() const {
        std::lock_guard lock(mutex_);
        drain();
        return records_;
    }

    // All records, one per line.
    std::string text() const {
        std::string out;
        for (const auto& r : records()) out += r + "\n";
        return out;
    }

private:
    void read_records() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            std::lock_guard lock(mutex_);
            drain();
        }
    }

    // Takes every waiting record off the socket; the caller holds the lock.
    void drain() const {
        for (;;) {
            const ssize_t n = ::recv(fd_, buf_.data(), buf_.size(), MSG_DONTWAIT);
            if (n < 0) return;
            records_.emplace_back(buf_.data(), static_cast<std::size_t>(n));
        }
    }

    std::string path_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    mutable std::vector<char> buf_ = std::vector<char>(1 << 20);
    mutable std::vector<std::string> records_;
    std::thread reader_;
};

}  // namespace zelkor::testing
