#pragma once
// The daemon binary on the stand-in host over a local RabbitMQ, for the benchmarks that measure
// the running daemon: the broker (started once per process), the daemon bootstrapped and
// answering on its control queue, and its memory as /proc shows it.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "../tests/support/broker.hpp"
#include "../tests/support/build_paths.hpp"
#include "../tests/support/controller.hpp"
#include "../tests/support/daemon_process.hpp"
#include "../tests/support/temp_dir.hpp"

namespace zelkor::bench {

// Started on first use; nullptr (and the reason) when it cannot be.
inline testing::Broker* broker(std::string& why) {
    static std::string reason;
    static std::unique_ptr<testing::Broker> instance = [] {
        if (!testing::Broker::installed()) {
            reason = "rabbitmq-server is not installed";
            return std::unique_ptr<testing::Broker>();
        }
        try {
            return std::make_unique<testing::Broker>();
        } catch (const std::exception& e) {
            reason = e.what();
            return std::unique_ptr<testing::Broker>();
        }
    }();
    why = reason;
    return instance.get();
}

// The broker for a benchmark of the daemon on the stand-in host: nullptr, with the benchmark
// skipped and the reason given, when it cannot run here (not root, or no broker).
inline testing::Broker* broker_for_the_daemon(benchmark::State& state) {
    if (::geteuid() != 0) {
        state.SkipWithError("the daemon runs on the stand-in host, which needs root");
        return nullptr;
    }
    std::string why;
    testing::Broker* b = broker(why);
    if (b == nullptr) state.SkipWithError(("no broker: " + why).c_str());
    return b;
}

// The daemon itself as the responder: the real binary on the stand-in host, bootstrapped by a
// legacy bootstrap response, answering "edge-get-status" on its control queue. It logs at info,
// its default, so the line it writes per message is part of the cost.
class DaemonResponder {
public:
    // `extra_config`: more of the configuration file after its [LOG] section, where "{files}"
    // stands for the files directory (kept: seen alike inside the host); `before_start` is called
    // with that directory before the daemon starts.
    explicit DaemonResponder(testing::Broker& broker, std::string extra_config = "",
                             const std::function<void(const std::string&)>& before_start = {})
        : edge_id_("bench-edge-" + std::to_string(::getpid())) {
        for (auto at = extra_config.find("{files}"); at != std::string::npos; at = extra_config.find("{files}")) {
            extra_config.replace(at, 7, files_.path());
        }
        if (before_start) before_start(files_.path());
        testing::Controller controller(broker.port());
        controller.declare_topology();
        controller.purge_queue("event_queue");
        const std::vector<std::string> command = {
            "--state", state_.path(), "--keep", files_.path(), "--", ZELKOR_DAEMON_BINARY, "-u", broker.url(),
            "-l", "info", "--uuid-path", files_.write("UUID", edge_id_), "--config",
            files_.write("zelkor-edge.config", "[LOG]\nlevel = info\n" + extra_config), "--base-version-path",
            files_.file("base"),
            "--ctrl-version-path", files_.file("ctrl"), "--database-path", files_.path()};
        daemon_ = std::make_unique<testing::DaemonProcess>(std::string(ZELKOR_HOST_DIR) + "/enter", command);
        if (!controller.get("event_queue", std::chrono::seconds(60))) {
            throw std::runtime_error("the daemon sent no bootstrap request: " + daemon_->err());
        }
        const std::string corr = "6a1f8f2e-5c43-4f0e-9d1c-2b7e4c9a0d11";
        controller.declare_queue("bench-bootstrap-replies", false, true);
        testing::ControllerProperties props;
        props.correlation_id = corr;
        props.reply_to = "bench-bootstrap-replies";
        controller.publish("", "edge-bootstrap-" + edge_id_,
                           R"({"jsonrpc":"2.0","id":")" + corr + R"(","params":{"data":{"incarnation":1,"nat":[],"fw":{}}}})",
                           props);
        const auto reply = controller.get("bench-bootstrap-replies", std::chrono::seconds(60));
        if (!reply || reply->body.find("Bootstrap done") == std::string::npos) {
            throw std::runtime_error("the daemon did not bootstrap: " + (reply ? reply->body : std::string("no reply")));
        }
    }
    ~DaemonResponder() { stop(); }

    // Stops the daemon; gives its standard output.
    std::string stop() {
        daemon_->signal(SIGTERM);
        daemon_->wait_exit(std::chrono::seconds(60));
        return daemon_->out();
    }

    const std::string& control_queue() const { return edge_id_; }
    // The stand-in host's state directory (what its pfctl and netstat print).
    const std::string& host_state() const { return state_.path(); }

    // The daemon's own process: the command runs it below the stand-in host's wrapper.
    pid_t daemon_pid() const {
        std::vector<pid_t> todo{daemon_->pid()};
        while (!todo.empty()) {
            const pid_t pid = todo.back();
            todo.pop_back();
            std::error_code ec;
            const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
            if (!ec && exe.filename() == "zelkor-edge-daemon") return pid;
            std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
            for (pid_t child = 0; children >> child;) todo.push_back(child);
        }
        throw std::runtime_error("the daemon's process was not found");
    }

private:
    testing::TempDir state_;
    testing::TempDir files_;
    std::string edge_id_;
    std::unique_ptr<testing::DaemonProcess> daemon_;
};

// A value of /proc/PID/status in MiB ("VmRSS", "VmHWM") or as a count ("Threads").
inline double proc_status(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(key + ":", 0) != 0) continue;
        std::istringstream fields(line.substr(key.size() + 1));
        double value = 0;
        fields >> value;
        return key == "Threads" ? value : value / 1024.0;
    }
    throw std::runtime_error("no " + key + " in /proc/" + std::to_string(pid) + "/status");
}

// Starts the process's VmHWM again from its present footprint.
inline void reset_peak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

}  // namespace zelkor::bench
