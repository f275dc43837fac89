#pragma once
// A network namespace of the test's own, with its loopback up: programs given its path (the stand-in
// host's nginx, `enter --nginx-net`) listen on fixed loopback ports without meeting those of
// another test, and the test reaches them, or listens beside them, from a thread that enters it.
// Needs root. The namespace lives while this object or anything inside it does.

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace zelkor::testing {

class NetNamespace {
public:
    NetNamespace() {
        // A thread of its own leaves the namespace: the process's other threads stay where they are.
        std::string error;
        std::thread([&] {
            if (::unshare(CLONE_NEWNET) != 0) {
                error = std::string("unshare: ") + std::strerror(errno);
                return;
            }
            fd_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
            if (fd_ < 0) {
                error = std::string("open: ") + std::strerror(errno);
                return;
            }
            const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            ifreq lo{};
            std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
            bool up = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &lo) == 0;
            if (up) {
                lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP);
                up = ::ioctl(s, SIOCSIFFLAGS, &lo) == 0;
            }
            if (!up) error = std::string("loopback up: ") + std::strerror(errno);
            if (s >= 0) ::close(s);
        }).join();
        if (!error.empty()) {
            if (fd_ >= 0) ::close(fd_);
            throw std::runtime_error("network namespace: " + error);
        }
    }
    ~NetNamespace() { ::close(fd_); }
    NetNamespace(const NetNamespace&) = delete;
    NetNamespace& operator=(const NetNamespace&) = delete;

    // A path that opens the namespace, for other processes (nsenter --net=PATH) while this one lives.
    std::string path() const { return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd_); }

    // `f()` run inside the namespace; what it returns. Sockets it makes stay in the namespace.
    template <class F>
    auto run(F&& f) const -> std::invoke_result_t<F&> {
        using Result = std::invoke_result_t<F&>;
        std::exception_ptr failure;
        [[maybe_unused]] std::conditional_t<std::is_void_v<Result>, bool, std::optional<Result>> result{};
        std::thread([&] {
            try {
                if (::setns(fd_, CLONE_NEWNET) != 0) throw std::runtime_error(std::string("setns: ") + std::strerror(errno));
                if constexpr (std::is_void_v<Result>) {
                    f();
                } else {
                    result.emplace(f());
                }
            } catch (...) {
                failure = std::current_exception();
            }
        }).join();
        if (failure) std::rethrow_exception(failure);
        if constexpr (!std::is_void_v<Result>) return std::move(*result);
    }

private:
    int fd_ = -1;
};

}  // namespace zelkor::testing
