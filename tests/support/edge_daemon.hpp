#pragma once
// The whole daemon binary on the stand-in FreeBSD host, driven through a real RabbitMQ by a test
// that plays the controller.
//
// EdgeDaemon writes the daemon's files (configuration, UUID, version files) into a scratch
// directory, runs the binary inside tests/host/enter with its own stand-in state and seed, and
// reads its console log line by line. `enter` replaces itself with the daemon (unshare and the
// final exec keep the process id), so signals sent to the process reach the daemon itself and
// its exit code is the daemon's.
//
// EdgeController (controller.hpp) is the controller's side.

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "build_paths.hpp"
#include "../host/host.hpp"
#include "broker.hpp"
#include "controller.hpp"
#include "daemon_process.hpp"
#include "syslog_capture.hpp"
#include "temp_dir.hpp"

namespace zelkor::testing {

// The host name every reply carries (the daemon runs in a mount namespace only, so it sees the
// same one).
inline std::string host_name() {
    char buf[HOST_NAME_MAX + 2] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return "";
    return buf;
}

// --- reply bodies as the daemon writes them (compact, members in wire order) ---------------------

inline std::string rpc_error_body(const std::optional<std::string>& id, int code, const std::string& message) {
    std::string s = R"({"jsonrpc":"2.0",)";
    if (id) s += R"("id":)" + nlohmann::json(*id).dump() + ",";
    s += R"("error":{"code":)" + std::to_string(code) + R"(,"data":{"hostname":)" + nlohmann::json(host_name()).dump() +
         R"(},"message":)" + nlohmann::json(message).dump() + "}}";
    return s;
}

inline std::string rpc_result_body(const std::optional<std::string>& id, const nlohmann::json& message) {
    std::string s = R"({"jsonrpc":"2.0",)";
    if (id) s += R"("id":)" + nlohmann::json(*id).dump() + ",";
    s += R"("result":{"code":1,"data":{"hostname":)" + nlohmann::json(host_name()).dump() + R"(,"message":)" +
         message.dump() + "}}}";
    return s;
}

// --- the daemon's console log ------------------------------------------------------------------

struct LogLine {
    std::string level;  // "ERROR", "WARN", "INFO", "DEBUG", "TRACE"
    std::string text;   // the message; continuation lines joined with '\n'
};

inline void PrintTo(const LogLine& l, std::ostream* os) { *os << l.level << " " << l.text; }

// Splits "2026-12-14T09:01:57.123456Z  INFO ThreadId(01) message" lines; lines without that head
// continue the message before them.
inline std::vector<LogLine> parse_console_log(const std::string& out) {
    static const std::regex head(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z +([A-Z]+) ThreadId\(\d+\) (.*)$)");
    std::vector<LogLine> lines;
    std::size_t pos = 0;
    while (pos < out.size()) {
        const std::size_t end = out.find('\n', pos);
        if (end == std::string::npos) break;  // a line still being written
        const std::string line = out.substr(pos, end - pos);
        pos = end + 1;
        std::smatch m;
        if (std::regex_match(line, m, head)) {
            lines.push_back({m[1].str(), m[2].str()});
        } else if (!lines.empty()) {
            // The console indents continuation lines by four blanks.
            lines.back().text += "\n" + (line.rfind("    ", 0) == 0 ? line.substr(4) : line);
        }
    }
    return lines;
}

inline bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// Waits until `done` holds, polling; false when `limit` passes first. Limits are safety nets,
// not expectations.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// --- the daemon --------------------------------------------------------------------------------

struct EdgeDaemonOptions {
    std::string edge_id;                                  // empty: a fresh UUID
    std::optional<std::string> base_version = "1.2.3";    // version file content; nothing: no file
    std::optional<std::string> ctrl_version;              // likewise
    std::string log_level = "info";                       // [LOG] level
    // -u with the broker URL; otherwise the [AMQP] keys (Host, User, Password, Vhost "/").
    bool url_on_command_line = true;
    std::string extra_ini;                                // appended to the configuration file
    std::vector<std::string> extra_args;
    bool capture_syslog = false;                          // /dev/log leads to a socket of the test
};

class EdgeDaemon {
public:
    explicit EdgeDaemon(int broker_port, EdgeDaemonOptions options = {})
        : port_(broker_port), options_(std::move(options)) {
        if (options_.edge_id.empty()) options_.edge_id = fresh_uuid();
    }

    EdgeDaemon(const EdgeDaemon&) = delete;
    EdgeDaemon& operator=(const EdgeDaemon&) = delete;

    const std::string& edge_id() const { return options_.edge_id; }
    std::string ctrl_queue() const { return options_.edge_id; }
    std::string bootstrap_queue() const { return "edge-bootstrap-" + options_.edge_id; }
    const std::string& state_dir() const { return state_.path(); }
    const TempDir& files() const { return files_; }

    // The broker URL given with -u, and the form in which the daemon may log it.
    std::string url() const { return "amqp://guest:guest@127.0.0.1:" + std::to_string(port_) + "/%2F"; }
    std::string masked_url() const { return "amqp://guest:********@127.0.0.1:" + std::to_string(port_) + "/%2F"; }

    // A file that the daemon finds at `host_path` (under /var/zelkor, /var/db, /var/run or /tmp).
    void seed(const std::string& host_path, const std::string& text) const {
        const std::filesystem::path p = std::filesystem::path(seed_.path()) / host_path.substr(1);
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }

    // Where `seed` puts the file the daemon finds at `host_path`, its directory made: for what
    // `seed` cannot write there (a fifo, a symbolic link).
    std::string seed_path(const std::string& host_path) const {
        const std::filesystem::path p = std::filesystem::path(seed_.path()) / host_path.substr(1);
        std::filesystem::create_directories(p.parent_path());
        return p.string();
    }

    // Failure rules for the stand-ins (tests/host/README.md).
    void fail_on_host(const std::string& rules) const { std::ofstream(state_.file("failures")) << rules; }

    // Waits until `n` stand-in calls in all hang by a failure rule (they announce it in the state
    // directory's hangs.log before they sleep).
    bool wait_for_hangs(std::size_t n = 1) const {
        return eventually([&] {
            std::ifstream in(state_.file("hangs.log"));
            std::size_t lines = 0;
            for (std::string line; std::getline(in, line);) ++lines;
            return lines >= n;
        });
    }

    // Every stand-in call of the run, program name first.
    std::vector<std::vector<std::string>> calls() const { return call_log(state_.path()); }

    // Starts the daemon and waits until it has finished start-up.
    ::testing::AssertionResult start() {
        if (process_) return ::testing::AssertionFailure() << "the daemon runs already";
        std::vector<std::string> args = {kHostDir + "/enter", "--state", state_.path(), "--seed", seed_.path(),
                                         "--keep", files_.path()};
        if (options_.capture_syslog) {
            if (!syslog_) syslog_ = std::make_unique<SyslogCapture>(files_.file("log"));
            args.insert(args.end(), {"--syslog", syslog_->path()});
        }
        args.push_back("--");
        auto started = launch(std::move(args));
        if (started) pin_namespace();
        return started;
    }

    // Starts the daemon again once the previous run has exited (killed, say), inside the same
    // stand-in host with everything on it: its files and the services it left running, as after
    // a crash of the daemon alone. Only the programs still running for the dead daemon (a stand-in
    // told to hang, for instance) are ended.
    ::testing::AssertionResult start_again_on_the_same_host() {
        if (!process_ || ns_fd_ < 0) return ::testing::AssertionFailure() << "the daemon never ran";
        if (!process_->wait_exit(std::chrono::milliseconds(0))) {
            return ::testing::AssertionFailure() << "the daemon still runs";
        }
        end_host_processes([](pid_t p) { return !is_service(p); });
        process_.reset();
        return launch({"/usr/bin/nsenter",
                       "--mount=/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(ns_fd_), "--"});
    }

    // Runs `command` (a shell line) in the daemon's stand-in host, whether the daemon runs or not:
    // for what only its mount namespace sees (a mount over one of its files). Whether it ended with 0.
    bool run_on_host(const std::string& command) const {
        if (ns_fd_ < 0) return false;
        const std::string line = "/usr/bin/nsenter --mount=/proc/" + std::to_string(::getpid()) + "/fd/" +
                                 std::to_string(ns_fd_) + " -- /bin/sh -c '" + command + "'";
        return std::system(line.c_str()) == 0;
    }

    // Starts the daemon again once the previous run has exited, on the same stand-in state (routes,
    // CARP, sysctls and the call log stay, as across a restart of the service); the private
    // directories start empty, so what should survive is put back with `seed` first.
    ::testing::AssertionResult restart() {
        if (!process_) return start();
        if (!process_->wait_exit(std::chrono::milliseconds(0))) {
            return ::testing::AssertionFailure() << "the daemon still runs";
        }
        end_every_host_process();
        process_.reset();
        if (ns_fd_ >= 0) ::close(ns_fd_);
        ns_fd_ = -1;
        namespace_.clear();
        return start();
    }

    ~EdgeDaemon() {
        // Stand-ins told to hang outlive a daemon that was killed; nothing of this run stays behind.
        if (process_ && !process_->wait_exit(std::chrono::milliseconds(0))) {
            process_->signal(SIGKILL);
            process_->wait_exit(std::chrono::seconds(30));
        }
        end_every_host_process();
        if (ns_fd_ >= 0) ::close(ns_fd_);
    }

    // Processes that run on this daemon's stand-in host besides the daemon itself: the programs
    // it started (a stand-in that hangs, for instance), also after the daemon is gone.
    std::vector<pid_t> host_processes() const {
        std::vector<pid_t> found;
        if (namespace_.empty()) return found;
        std::error_code ec;
        for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename();
            const auto digit = [](unsigned char c) { return std::isdigit(c) != 0; };
            if (name.empty() || !std::all_of(name.begin(), name.end(), digit)) continue;
            const pid_t p = static_cast<pid_t>(std::stol(name));
            if (p != pid() && mount_namespace(p) == namespace_ && !is_standin_server(p)) found.push_back(p);
        }
        return found;
    }

    // Kills them, by their ids. A pidfd taken before the namespace is checked again makes sure
    // the signal reaches the process that was checked, not a later one with the same id.
    void end_host_processes(const std::function<bool(pid_t)>& which = [](pid_t) { return true; }) const {
        for (const pid_t p : host_processes()) {
            if (!which(p)) continue;
            // Raw system calls: glibc 2.36's <sys/pidfd.h> cannot be used from C++.
            const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, p, 0));
            if (pidfd < 0) continue;
            if (mount_namespace(p) == namespace_) ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
            ::close(pidfd);
        }
    }

    // Once the daemon is gone: kills what runs on its host until nothing is left. A process can
    // fork between one look and the signal (an nginx master starting a worker), and the child
    // would outlive the host, holding the master's ports for the tests after it.
    void end_every_host_process() const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!host_processes().empty() && std::chrono::steady_clock::now() < deadline) {
            end_host_processes();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    bool running() const { return process_ != nullptr; }
    pid_t pid() const { return process_ ? process_->pid() : -1; }
    // A figure of the daemon's /proc/PID/status in KiB ("VmRSS", "VmHWM" its peak); 0 when absent.
    std::uint64_t memory_kib(const std::string& key) const {
        std::ifstream in("/proc/" + std::to_string(pid()) + "/status");
        for (std::string line; std::getline(in, line);) {
            if (line.starts_with(key + ":")) return std::stoull(line.substr(key.size() + 1));
        }
        return 0;
    }
    // How far the peak since reset_peak_memory rose over `base` KiB, read after it (its VmRSS):
    // none when the peak reads lower. The kernel folds the resident size into the peak lazily, so a
    // page touched and given back between the reset and the read of `base` may be in `base` alone.
    std::uint64_t peak_kib_over(std::uint64_t base) const {
        const std::uint64_t peak = memory_kib("VmHWM");
        return peak > base ? peak - base : 0;
    }
    // Whether the daemon runs on AddressSanitizer's allocator, whose quarantine and shadow memory
    // make its figures say nothing of the daemon's own.
    bool sanitized_memory() const {
        std::ifstream in("/proc/" + std::to_string(pid()) + "/maps");
        for (std::string line; std::getline(in, line);) {
            if (line.find("libasan") != std::string::npos) return true;
        }
        return false;
    }
    // Starts the peak (VmHWM) afresh at the present size.
    bool reset_peak_memory() const {
        std::ofstream out("/proc/" + std::to_string(pid()) + "/clear_refs");
        out << "5";
        out.flush();
        return static_cast<bool>(out);
    }
    std::string out() const { return process_ ? process_->out() : ""; }
    std::string err() const { return process_ ? process_->err() : ""; }
    std::vector<LogLine> lines() const { return parse_console_log(out()); }
    // The records the daemon sent to syslog, one per line (only with `capture_syslog`).
    std::string syslog() const { return syslog_ ? syslog_->text() : ""; }

    // Messages of the log lines, in order.
    std::vector<std::string> texts() const {
        std::vector<std::string> t;
        for (auto& l : lines()) t.push_back(std::move(l.text));
        return t;
    }

    // Lines whose message starts with `prefix`.
    std::vector<LogLine> lines_starting(const std::string& prefix) const {
        std::vector<LogLine> found;
        for (auto& l : lines()) {
            if (starts_with(l.text, prefix)) found.push_back(std::move(l));
        }
        return found;
    }
    std::size_t count(const std::string& prefix) const { return lines_starting(prefix).size(); }

    // Position of the n-th (1-based) line starting with `prefix`, or nothing.
    std::optional<std::size_t> index_of(const std::string& prefix, std::size_t n = 1) const {
        const auto all = lines();
        for (std::size_t i = 0; i < all.size(); ++i) {
            if (starts_with(all[i].text, prefix) && --n == 0) return i;
        }
        return std::nullopt;
    }

    // Whether lines starting with `prefixes` appear in this order.
    ::testing::AssertionResult in_order(const std::vector<std::string>& prefixes) const {
        const auto all = lines();
        std::size_t from = 0;
        for (const auto& p : prefixes) {
            std::size_t i = from;
            while (i < all.size() && !starts_with(all[i].text, p)) ++i;
            if (i == all.size()) {
                return ::testing::AssertionFailure() << "no line \"" << p << "\" after line " << from << "\n"
                                                     << describe();
            }
            from = i + 1;
        }
        return ::testing::AssertionSuccess();
    }

    // Waits until `n` lines start with `prefix`.
    ::testing::AssertionResult wait_for(const std::string& prefix, std::size_t n = 1,
                                        std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        if (!process_) return ::testing::AssertionFailure() << "the daemon was not started";
        const bool seen = eventually(
            [&] {
                if (count(prefix) >= n) return true;
                return process_->wait_exit(std::chrono::milliseconds(0)).has_value() && count(prefix) >= n;
            },
            limit);
        if (seen) return ::testing::AssertionSuccess();
        const auto code = process_->wait_exit(std::chrono::milliseconds(0));
        return ::testing::AssertionFailure() << "waited for " << n << " line(s) \"" << prefix << "\""
                                             << (code ? " but the daemon exited with " + std::to_string(*code) : "")
                                             << "\n" << describe();
    }

    void signal(int sig) const {
        if (process_) process_->signal(sig);
    }

    std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(90)) {
        return process_ ? process_->wait_exit(limit) : std::nullopt;
    }

    // Console and standard error, for failure messages.
    std::string describe() const { return "--- daemon console ---\n" + out() + "--- daemon stderr ---\n" + err(); }

private:
    // Runs the daemon binary behind `prefix` (the command that puts it on its host) and waits
    // until it has started.
    ::testing::AssertionResult launch(std::vector<std::string> prefix) {
        std::string ini = "[AMQP]\n";
        if (!options_.url_on_command_line) {
            ini += "Host = 127.0.0.1:" + std::to_string(port_) + "\nUser = guest\nPassword = guest\nVhost = /\n";
        }
        ini += "[LOG]\nlevel = " + options_.log_level + "\n" + options_.extra_ini;
        std::vector<std::string> args = std::move(prefix);
        args.push_back(ZELKOR_DAEMON_BINARY);
        const std::vector<std::string> daemon_args = {
            "--config", files_.write("zelkor-edge.config", ini),
            "--uuid-path", files_.write("UUID", options_.edge_id + "\n"),
            "--base-version-path", version_file("base_version", options_.base_version),
            "--ctrl-version-path", version_file("ctrl_version", options_.ctrl_version),
        };
        args.insert(args.end(), daemon_args.begin(), daemon_args.end());
        if (options_.url_on_command_line) args.insert(args.end(), {"-u", url()});
        args.insert(args.end(), options_.extra_args.begin(), options_.extra_args.end());
        const std::string binary = args.front();
        args.erase(args.begin());
        process_ = std::make_unique<DaemonProcess>(binary, args);
        return wait_for("zelkor-edge daemon started.");
    }

    // The services the daemon starts and that outlive it: they stay when only the daemon goes.
    static bool is_service(pid_t p) {
        const std::string comm = comm_of(p);
        return comm == "haproxy" || comm == "nginx" || comm == "dnsmasq" || comm == "dhcpd";
    }

    // The stand-in server of the host (tests/host/enter) and the processes it forks for calls: a
    // call the daemon runs is the client process the daemon started (named as the program), and a
    // served call ends when its client does.
    static bool is_standin_server(pid_t p) { return comm_of(p) == "zelkor-standin"; }

    static std::string comm_of(pid_t p) {
        std::ifstream in("/proc/" + std::to_string(p) + "/comm");
        std::string comm;
        std::getline(in, comm);
        return comm;
    }

    // Holds the daemon's mount namespace open for as long as this object lives: a namespace that
    // is gone may hand its inode number to a new one (another test's host), which must never be
    // taken for ours.
    void pin_namespace() {
        const std::string path = "/proc/" + std::to_string(process_->pid()) + "/ns/mnt";
        ns_fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (ns_fd_ >= 0 && ::fstat(ns_fd_, &st) == 0) namespace_ = "mnt:[" + std::to_string(st.st_ino) + "]";
    }

    static std::string mount_namespace(pid_t p) {
        std::error_code ec;
        const auto target = std::filesystem::read_symlink("/proc/" + std::to_string(p) + "/ns/mnt", ec);
        return ec ? std::string() : target.string();
    }

    std::string version_file(const std::string& name, const std::optional<std::string>& content) const {
        if (content) return files_.write(name, *content);
        return files_.file(name);  // never written: the daemon reads version 0.0.0
    }

    int port_;
    EdgeDaemonOptions options_;
    TempDir files_;
    TempDir state_;
    TempDir seed_;
    std::unique_ptr<SyslogCapture> syslog_;
    std::unique_ptr<DaemonProcess> process_;
    std::string namespace_;  // "mnt:[inode]" of the daemon's stand-in host
    int ns_fd_ = -1;         // keeps that namespace (and its inode number) ours
};

// A TCP port on 127.0.0.1 that accepts connections (the kernel completes the handshake) but never
// says a word: an AMQP broker that does not answer.
class SilentListener {
public:
    SilentListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            throw std::runtime_error("cannot open a listening socket");
        }
        port_ = ntohs(addr.sin_port);
    }
    ~SilentListener() { ::close(fd_); }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// Why the end-to-end tests cannot run here, or nothing.
inline std::optional<std::string> e2e_unavailable() {
    if (!Broker::installed()) return std::string("rabbitmq-server is not installed");
    if (auto why = host_unavailable()) return "stand-in host unavailable: " + *why;
    return std::nullopt;
}

}  // namespace zelkor::testing
