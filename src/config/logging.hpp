#pragma once
// Logging set-up: the console and syslog outputs and the one reloadable level.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/formatter.h>
#include <spdlog/sinks/sink.h>

#include "utils/error.hpp"
#include "utils/log.hpp"

namespace zelkor::config {

// Whoever holds it may replace the level filter; start-up keeps it for the whole run.
class LogReloadHandle {
public:
    Status set(log::Level level) const;
};

// Sets up both outputs at level info. Call once per process, before anything is logged.
LogReloadHandle init_logging();

// Accepts off/error/warn/info/debug/trace in any letter case, or 0 to 5.
Status set_log_level(const LogReloadHandle& handle, std::string_view text);
Result<log::Level> parse_log_level(std::string_view text);

// Colours are on unless NO_COLOR holds a non-empty value that is valid UTF-8.
bool colours_wanted(const char* no_color);

// The console output: lines written to `fd`, coloured by level when `colours` holds. A line that
// comes after a quiet moment is written at once; lines that follow each other closely are
// gathered and written together at most kConsoleBatch after the first of them, so a busy daemon
// spends one write on many lines. A warning or error is written at once, with every line before
// it, and so is everything on a flush (the AMQP client flushes before its replies leave);
// destroying the sink writes what is left.
inline constexpr auto kConsoleBatch = std::chrono::milliseconds(10);
std::shared_ptr<spdlog::sinks::sink> make_console_sink(int fd, bool colours);

// Line layouts of the two outputs (exposed for tests).
// No message can split or forge a line: a control character in it is written visibly (see
// log::append_visible); a line feed of a message that spans lines (a pretty body) starts an
// indented continuation line on the console and is written as "\\n" in a syslog record, where
// NUL is left for syslog_safe.
enum class LineStyle { Console, Syslog };
std::unique_ptr<spdlog::formatter> make_console_formatter(bool with_thread_id, LineStyle style = LineStyle::Console);
// Severity sent to syslog for an event level.
int syslog_priority(log::Level level);
// The record text for syslog: NUL characters become U+FFFD.
std::string syslog_safe(std::string_view line);

}  // namespace zelkor::config
