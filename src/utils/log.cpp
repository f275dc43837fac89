#include "utils/log.hpp"

#include <map>
#include <mutex>
#include <shared_mutex>

#include <spdlog/logger.h>

namespace zelkor::log {
namespace {

std::atomic<int> g_threshold{static_cast<int>(Level::Info)};

spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
        case Level::Trace: return spdlog::level::trace;
        case Level::Debug: return spdlog::level::debug;
        case Level::Info: return spdlog::level::info;
        case Level::Warn: return spdlog::level::warn;
        case Level::Error: return spdlog::level::err;
        case Level::Off: break;
    }
    return spdlog::level::off;
}

// One spdlog logger per target, all writing into the shared fan-out sink. The threshold is ours,
// so each logger passes everything it is given.
// Loggers are only ever added, so every line after a target's first takes the lock shared.
spdlog::logger& logger_for(std::string_view target) {
    static std::shared_mutex mu;
    static std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
    {
        std::shared_lock lock(mu);
        if (const auto it = loggers.find(target); it != loggers.end()) return *it->second;
    }
    std::lock_guard lock(mu);
    auto it = loggers.find(target);
    if (it == loggers.end()) {
        auto lg = std::make_shared<spdlog::logger>(std::string(target), outputs());
        lg->set_level(spdlog::level::trace);
        it = loggers.emplace(std::string(target), std::move(lg)).first;
    }
    return *it->second;
}

// Taken shared by every record and alone by the last line, so that no record that began before
// the last line is written after it.
struct Closing {
    std::shared_mutex mu;
    bool closed = false;  // guarded by mu
};

Closing& closing() {
    // Never destroyed: a thread may log while the process exits.
    static auto* const state = new Closing;
    return *state;
}

}  // namespace

Level threshold() { return static_cast<Level>(g_threshold.load(std::memory_order_relaxed)); }

void set_threshold(Level level) { g_threshold.store(static_cast<int>(level), std::memory_order_relaxed); }

std::shared_ptr<spdlog::sinks::dist_sink_mt> outputs() {
    static const auto sink = std::make_shared<spdlog::sinks::dist_sink_mt>();
    return sink;
}

void emit(Level level, std::string_view target, std::string_view message) {
    auto& state = closing();
    std::shared_lock lock(state.mu);
    if (state.closed) return;
    logger_for(target).log(to_spdlog(level), "{}", message);
}

void last_line(Level level, std::string_view target, std::string_view message) {
    auto& state = closing();
    std::unique_lock lock(state.mu);
    if (state.closed) return;
    if (enabled(level)) logger_for(target).log(to_spdlog(level), "{}", message);
    state.closed = true;
}

}  // namespace zelkor::log
