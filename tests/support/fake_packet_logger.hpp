#pragma once
// The packet logger of the daemon state, recording what the control channel asks of it. Its start
// succeeds unless told to fail; tell it before the state is shared with handlers.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "amqp/state.hpp"
#include "utils/error.hpp"

namespace zelkor::testing {

class FakePacketLogger : public amqp::PacketLogger {
public:
    explicit FakePacketLogger(bool running = false) : running_(running) {}

    void set_incarnation(std::uint64_t incarnation) override {
        incarnation_ = incarnation;
        ++incarnations_set_;
    }
    bool is_running() const override { return running_; }
    Status start() override {
        ++starts_;
        std::lock_guard lock(mu_);
        if (start_error_) return fail(*start_error_);
        running_ = !capture_end_;
        return {};
    }
    std::optional<std::string> capture_failure() const override {
        std::lock_guard lock(mu_);
        return running_ ? std::nullopt : capture_end_;
    }
    void stop() override {
        ++stops_;
        running_ = false;
    }

    // Every later start fails with `error` and leaves the logger stopped.
    void fail_start(Error error) {
        std::lock_guard lock(mu_);
        start_error_ = std::move(error);
    }

    // Every later start succeeds, but its capture ends at once on `error` (as a thread that dies
    // before the start is recorded).
    void end_capture_on_start(std::string error) {
        std::lock_guard lock(mu_);
        capture_end_ = std::move(error);
    }

    std::uint64_t incarnation() const { return incarnation_; }
    int incarnations_set() const { return incarnations_set_; }
    int starts() const { return starts_; }
    int stops() const { return stops_; }

private:
    std::atomic<bool> running_;
    std::atomic<std::uint64_t> incarnation_{0};
    std::atomic<int> incarnations_set_{0};
    std::atomic<int> starts_{0};
    std::atomic<int> stops_{0};
    mutable std::mutex mu_;
    std::optional<Error> start_error_;
    std::optional<std::string> capture_end_;
};

}  // namespace zelkor::testing
