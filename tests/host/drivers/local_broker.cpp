// A RabbitMQ node on loopback with the controller's exchanges and queues, for running the daemon
// by hand (scripts/start) and for the node that ctest shares between the end-to-end test
// processes. Writes the broker URL to URL_FILE once the node serves, runs until SIGTERM or SIGINT
// (or, with --with-parent, until the process that started it is gone), then stops the node and
// removes the file.
//
// usage: driver_local_broker [--port N] [--background] [--pid-file FILE] [--log FILE]
//                            [--with-parent] URL_FILE
//   --background  returns once the node serves (or failed to start), leaving the broker running in
//                 a session of its own; its messages go to --log (default /dev/null)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "../../support/broker.hpp"

namespace {

struct Options {
    int port = 0;
    bool background = false;
    std::string pid_file;
    std::string log = "/dev/null";
    bool with_parent = false;
    std::string url_file;
};

int usage() {
    std::cerr << "usage: driver_local_broker [--port N] [--background] [--pid-file FILE] [--log FILE] "
                 "[--with-parent] URL_FILE\n";
    return 2;
}

void write_atomically(const std::string& path, const std::string& text) {
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent);
    const std::string tmp = path + ".tmp";
    std::ofstream(tmp) << text;
    std::filesystem::rename(tmp, path);
}

// Serves until a stop signal arrives or the watched process ends.
void wait_for_stop(const sigset_t& stop, int watched_fd) {
    const timespec tick{1, 0};
    for (;;) {
        if (sigtimedwait(&stop, nullptr, &tick) > 0) return;
        if (watched_fd >= 0) {
            pollfd p{watched_fd, POLLIN, 0};
            if (::poll(&p, 1, 0) > 0) return;
        }
    }
}

// Runs the node; `ready_fd` (when not -1) gets "ok" once it serves or the error text.
int serve(const Options& o, const sigset_t& stop, int watched_fd, int ready_fd) {
    const auto report = [&](const std::string& text) {
        if (ready_fd < 0) return;
        [[maybe_unused]] auto n = ::write(ready_fd, text.data(), text.size());
        ::close(ready_fd);
    };
    try {
        zelkor::testing::Broker broker(o.port);
        zelkor::testing::Controller(broker.port()).declare_topology();
        if (!o.pid_file.empty()) write_atomically(o.pid_file, std::to_string(::getpid()) + "\n");
        write_atomically(o.url_file, broker.url() + "\n");
        std::cerr << "broker ready at " << broker.url() << " (data in " << broker.dir() << ")" << std::endl;
        report("ok");
        wait_for_stop(stop, watched_fd);
        std::error_code ec;
        std::filesystem::remove(o.url_file, ec);
        broker.stop();
        if (!o.pid_file.empty()) std::filesystem::remove(o.pid_file, ec);
        std::cerr << "broker stopped" << std::endl;
    } catch (const std::exception& e) {
        std::cerr << "driver_local_broker: " << e.what() << std::endl;
        report(e.what());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--port" && has_value) {
            o.port = std::atoi(argv[++i]);
        } else if (a == "--background") {
            o.background = true;
        } else if (a == "--pid-file" && has_value) {
            o.pid_file = argv[++i];
        } else if (a == "--log" && has_value) {
            o.log = argv[++i];
        } else if (a == "--with-parent") {
            o.with_parent = true;
        } else if (!a.empty() && a[0] != '-' && o.url_file.empty()) {
            o.url_file = a;
        } else {
            return usage();
        }
    }
    if (o.url_file.empty() || o.port < 0 || o.port > 65535) return usage();

    // Taken now, so a process id reused later is never mistaken for the parent.
    int watched_fd = -1;
    if (o.with_parent) {
        watched_fd = static_cast<int>(::syscall(SYS_pidfd_open, ::getppid(), 0));
        if (watched_fd < 0) {
            std::cerr << "driver_local_broker: cannot watch the parent process\n";
            return 1;
        }
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    if (!o.background) return serve(o, stop, watched_fd, -1);

    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return 1;
    const pid_t child = ::fork();
    if (child < 0) return 1;
    if (child == 0) {
        ::close(ready[0]);
        ::setsid();
        std::error_code ec;
        const std::filesystem::path log_dir = std::filesystem::path(o.log).parent_path();
        if (!log_dir.empty()) std::filesystem::create_directories(log_dir, ec);
        const int null_fd = ::open("/dev/null", O_RDONLY);
        const int log_fd = ::open(o.log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (null_fd < 0 || log_fd < 0) _exit(1);
        ::dup2(null_fd, 0);
        ::dup2(log_fd, 1);
        ::dup2(log_fd, 2);
        _exit(serve(o, stop, watched_fd, ready[1]));
    }
    // Waiting for the node may be interrupted; the node itself stops with the watched process.
    pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
    ::close(ready[1]);
    std::string answer;
    char buf[512];
    for (ssize_t n; (n = ::read(ready[0], buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        answer.append(buf, static_cast<std::size_t>(n));
    }
    if (answer == "ok") return 0;
    std::cerr << "driver_local_broker: " << (answer.empty() ? "the broker process ended" : answer) << "\n";
    return 1;
}
