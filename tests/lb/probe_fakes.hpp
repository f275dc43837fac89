#pragma once
// A haproxy for the probe loops: a server table the test sets, "set server" commands recorded
// (and applied to the table, as haproxy would), and a daemon state holding a configuration; and
// whether the ICMP probe's real sockets can be tried here.

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "../support/lb_builders.hpp"
#include "amqp/state.hpp"
#include "lb/probe/haproxy_link.hpp"

namespace zelkor::lb::fixtures {

class FakeHaproxy : public ProbeHaproxy {
public:
    std::optional<ServerStateMap> read_server_states() override {
        if (on_read) on_read();
        std::lock_guard lock(mu_);
        ++reads_;
        if (!available) return std::nullopt;
        return states;
    }
    std::optional<std::pair<ServerStateMap, ServerCounterMap>> read_server_counters() override {
        if (on_read) on_read();
        std::lock_guard lock(mu_);
        ++reads_;
        if (!available) return std::nullopt;
        return std::make_pair(states, counters);
    }
    bool set_server_state(const std::string& backend, const std::string& server, bool ready) override {
        std::lock_guard lock(mu_);
        commands_.push_back("set server " + backend + "/" + server + " state " + (ready ? "ready" : "maint"));
        states[backend][server] = ready;
        return true;
    }

    // Commands since the previous call.
    std::vector<std::string> take_commands() {
        std::lock_guard lock(mu_);
        return std::exchange(commands_, {});
    }
    int reads() {
        std::lock_guard lock(mu_);
        return reads_;
    }
    void set_state(const std::string& backend, const std::string& server, bool up) {
        std::lock_guard lock(mu_);
        states[backend][server] = up;
    }
    void add_counters(const std::string& backend, const std::string& server, ServerCounters more) {
        std::lock_guard lock(mu_);
        auto& c = counters[backend][server];
        c.stot += more.stot;
        c.econ += more.econ;
        c.eresp += more.eresp;
        c.wretr += more.wretr;
    }

    // Set before the loop runs.
    bool available = true;
    std::function<void()> on_read;

private:
    std::mutex mu_;
    ServerStateMap states;
    ServerCounterMap counters;
    std::vector<std::string> commands_;
    int reads_ = 0;
};

inline std::shared_ptr<amqp::DaemonState> state_with(std::optional<LbData> data, std::uint64_t generation = 1) {
    auto state = amqp::new_daemon_state(std::string("none"), amqp::DaemonServices{}, true);
    auto guard = state->deploy_lock.try_write();
    (**guard).desired_lb = std::move(data);
    (**guard).lb_generation = generation;
    return state;
}

inline void bump_generation(amqp::DaemonState& state) {
    auto guard = state.deploy_lock.try_write();
    if (guard) ++(**guard).lb_generation;
}

// A monotonic clock the test moves by hand.
struct ManualClock {
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    std::function<std::chrono::steady_clock::time_point()> fn() {
        return [this] { return now; };
    }
};

using builders::member;

// Raw ICMP sockets need root (or CAP_NET_RAW): the tests of the real probe skip without them.
inline bool raw_sockets_allowed() {
    const int fd = ::socket(AF_INET, SOCK_RAW, 1);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

}  // namespace zelkor::lb::fixtures
