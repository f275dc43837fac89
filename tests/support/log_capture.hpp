#pragma once
// Collects the log events emitted while it lives.

#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "utils/log.hpp"

namespace zelkor::testing {

struct LogEvent {
    std::string target;
    spdlog::level::level_enum level;
    std::string text;

    bool operator==(const LogEvent&) const = default;
};

inline void PrintTo(const LogEvent& e, std::ostream* os) {
    *os << "{" << e.target << ", " << spdlog::level::to_string_view(e.level).data() << ", \"" << e.text << "\"}";
}

class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<LogEvent> events() {
        std::lock_guard lock(this->mutex_);
        return events_;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        events_.push_back(LogEvent{std::string(msg.logger_name.begin(), msg.logger_name.end()), msg.level,
                                   std::string(msg.payload.begin(), msg.payload.end())});
    }
    void flush_() override {}

private:
    std::vector<LogEvent> events_;
};

class LogCapture {
public:
    LogCapture() : sink_(std::make_shared<CaptureSink>()) { log::outputs()->add_sink(sink_); }
    ~LogCapture() { log::outputs()->remove_sink(sink_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogEvent> events() { return sink_->events(); }
    // The texts alone, in order, for matchers such as Contains.
    std::vector<std::string> texts() {
        std::vector<std::string> out;
        for (auto& e : sink_->events()) out.push_back(std::move(e.text));
        return out;
    }

private:
    std::shared_ptr<CaptureSink> sink_;
};

}  // namespace zelkor::testing
