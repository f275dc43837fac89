#pragma once
// The one process-wide logger. Every module logs under its own target (its module path);
// one reloadable threshold decides for every target and every output alike.

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <spdlog/sinks/dist_sink.h>

namespace zelkor::log {

enum class Level : int { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

// Module paths used as targets.
inline constexpr std::string_view kDaemon = "zelkor_edge_daemon";
inline constexpr std::string_view kConfig = "zelkor_edge_daemon::config";
inline constexpr std::string_view kService = "zelkor_edge_daemon::service";
inline constexpr std::string_view kUtils = "zelkor_edge_daemon::utils";
inline constexpr std::string_view kFreebsd = "zelkor_edge_daemon::utils::freebsd";
inline constexpr std::string_view kAmqpDispatch = "zelkor_edge_daemon::amqp::dispatch";
inline constexpr std::string_view kAmqpBootstrap = "zelkor_edge_daemon::amqp::bootstrap";
inline constexpr std::string_view kAmqpRpc = "zelkor_edge_daemon::amqp::rpc";
inline constexpr std::string_view kAmqpConnection = "zelkor_edge_daemon::amqp::connection";

// Current threshold; events below it are dropped before they are formatted.
Level threshold();
void set_threshold(Level level);
inline bool enabled(Level level) { return level != Level::Off && level >= threshold(); }

// Fan-out sink every target writes into; `init_logging` adds the console and syslog outputs,
// tests may add a capturing sink of their own.
std::shared_ptr<spdlog::sinks::dist_sink_mt> outputs();

void emit(Level level, std::string_view target, std::string_view message);

// Writes the log's last line: every record after it, from any thread, is dropped, so that work
// still running while the process ends writes nothing past it. Only the first call writes.
void last_line(Level level, std::string_view target, std::string_view message);

template <class... A>
void log(Level level, std::string_view target, fmt::format_string<A...> f, A&&... args) {
    if (enabled(level)) emit(level, target, fmt::format(f, std::forward<A>(args)...));
}
template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... args) {
    log(Level::Error, target, f, std::forward<A>(args)...);
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... args) {
    log(Level::Warn, target, f, std::forward<A>(args)...);
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... args) {
    log(Level::Info, target, f, std::forward<A>(args)...);
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... args) {
    log(Level::Debug, target, f, std::forward<A>(args)...);
}
template <class... A>
void trace(std::string_view target, fmt::format_string<A...> f, A&&... args) {
    log(Level::Trace, target, f, std::forward<A>(args)...);
}

}  // namespace zelkor::log
