#include "config/logging.hpp"

#include <sys/stat.h>
#include <syslog.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace zelkor::config {
namespace {

log::Level from_spdlog(spdlog::level::level_enum l) {
    switch (l) {
        case spdlog::level::trace: return log::Level::Trace;
        case spdlog::level::debug: return log::Level::Debug;
        case spdlog::level::info: return log::Level::Info;
        case spdlog::level::warn: return log::Level::Warn;
        default: return log::Level::Error;
    }
}

std::string_view level_text(spdlog::level::level_enum l) {
    switch (from_spdlog(l)) {
        case log::Level::Trace: return "TRACE";
        case log::Level::Debug: return "DEBUG";
        case log::Level::Info: return " INFO";
        case log::Level::Warn: return " WARN";
        default: return "ERROR";
    }
}

// Threads are numbered in the order in which they first log, from 1.
unsigned thread_number() {
    static std::atomic<unsigned> next{1};
    thread_local const unsigned mine = next.fetch_add(1);
    return mine;
}

// "2026-12-14T09:01:57.123456Z  INFO ThreadId(01) message"
class LineFormatter final : public spdlog::formatter {
public:
    explicit LineFormatter(bool with_thread_id) : with_thread_id_(with_thread_id) {}

    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
        const auto since_epoch = msg.time.time_since_epoch();
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
        const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch - secs).count();
        const std::time_t t = secs.count();
        std::tm tm{};
        gmtime_r(&t, &tm);
        fmt::format_to(std::back_inserter(dest), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z ", tm.tm_year + 1900,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
        msg.color_range_start = dest.size();
        const auto lvl = level_text(msg.level);
        dest.append(lvl.data(), lvl.data() + lvl.size());
        msg.color_range_end = dest.size();
        if (with_thread_id_) fmt::format_to(std::back_inserter(dest), " ThreadId({:02})", thread_number());
        dest.push_back(' ');
        dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
        dest.push_back('\n');
    }

    std::unique_ptr<spdlog::formatter> clone() const override {
        return std::make_unique<LineFormatter>(with_thread_id_);
    }

private:
    bool with_thread_id_;
};

// Whether the syslog socket exists, looked at again at most once a second. Without it, syslog(3)
// opens a socket, fails to connect and closes it again for every line, and drops the line.
class SyslogPresence {
public:
    bool present() {
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        if (now >= next_check_.load(std::memory_order_relaxed)) {
            next_check_.store(now + std::chrono::steady_clock::duration(std::chrono::seconds(1)).count(),
                              std::memory_order_relaxed);
            struct stat st {};
            present_.store(::stat(kSyslogSocket, &st) == 0 && S_ISSOCK(st.st_mode), std::memory_order_relaxed);
        }
        return present_.load(std::memory_order_relaxed);
    }

private:
    static constexpr const char* kSyslogSocket = "/dev/log";
    std::atomic<std::chrono::steady_clock::rep> next_check_{0};
    std::atomic<bool> present_{false};
};

class SyslogSink final : public spdlog::sinks::base_sink<std::mutex> {
protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        if (!presence_.present()) return;
        spdlog::memory_buf_t buf;
        formatter_->format(msg, buf);
        std::string_view line(buf.data(), buf.size());
        if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
        const std::string text = syslog_safe(line);
        ::syslog(syslog_priority(from_spdlog(msg.level)), "%s", text.c_str());
    }
    void flush_() override {}

private:
    SyslogPresence presence_;
};

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

}  // namespace

Status LogReloadHandle::set(log::Level level) const {
    log::set_threshold(level);
    return {};
}

bool colours_wanted(const char* no_color) { return no_color == nullptr || *no_color == '\0'; }

std::unique_ptr<spdlog::formatter> make_console_formatter(bool with_thread_id) {
    return std::make_unique<LineFormatter>(with_thread_id);
}

int syslog_priority(log::Level level) {
    switch (level) {
        case log::Level::Error: return LOG_ERR;
        case log::Level::Warn: return LOG_WARNING;
        case log::Level::Info: return LOG_NOTICE;
        case log::Level::Debug: return LOG_INFO;
        default: return LOG_DEBUG;
    }
}

std::string syslog_safe(std::string_view line) {
    std::string out;
    out.reserve(line.size());
    for (char c : line) {
        if (c == '\0') {
            out += "\xEF\xBF\xBD";
        } else {
            out += c;
        }
    }
    return out;
}

LogReloadHandle init_logging() {
    static std::once_flag once;
    bool first = false;
    std::call_once(once, [&] { first = true; });
    if (!first) {
        // A second set-up is a programming error, never the result of input.
        std::fputs("Failed to initialize syslog\n", stderr);
        std::abort();
    }
    log::set_threshold(log::Level::Info);

    const bool colours = colours_wanted(std::getenv("NO_COLOR"));
    std::shared_ptr<spdlog::sinks::sink> console;
    if (colours) {
        auto sink = std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(spdlog::color_mode::always);
        console = sink;
    } else {
        console = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    }
    console->set_formatter(make_console_formatter(true));

    ::openlog("zelkor-edge-daemon", LOG_PID, LOG_LOCAL0);
    auto sys = std::make_shared<SyslogSink>();
    sys->set_formatter(make_console_formatter(false));

    log::outputs()->add_sink(console);
    log::outputs()->add_sink(sys);
    return LogReloadHandle{};
}

Result<log::Level> parse_log_level(std::string_view text) {
    static constexpr std::pair<std::string_view, log::Level> kWords[] = {
        {"off", log::Level::Off},   {"error", log::Level::Error}, {"warn", log::Level::Warn},
        {"info", log::Level::Info}, {"debug", log::Level::Debug}, {"trace", log::Level::Trace},
    };
    const auto unsupported = [&] { return fail(fmt::format("Unsupported log level: {}", text)); };
    if (text.empty()) return unsupported();
    for (const auto& [word, level] : kWords) {
        if (iequals(text, word)) return level;
    }
    // A number from 0 to 5; a leading '+' and leading zeros name the same level.
    std::string_view digits = text;
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return unsupported();
    unsigned value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return unsupported();
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 5) return unsupported();
    }
    return kWords[value].second;
}

Status set_log_level(const LogReloadHandle& handle, std::string_view text) {
    auto level = parse_log_level(text);
    if (!level) return tl::unexpected(level.error());
    return handle.set(*level);
}

}  // namespace zelkor::config
