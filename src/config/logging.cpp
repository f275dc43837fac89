/*
 * Builds the daemon's two log outputs and the line layout they share. LineFormatter writes a UTC
 * timestamp, a five-character level, an optional thread number and the message with control
 * characters made visible, and it marks the level text so ConsoleSink can colour it. ConsoleSink
 * collects lines that its flusher thread, a warning or a flush writes out. SyslogSink passes
 * records to syslog(3) only while the socket exists. init_logging runs once and attaches both
 * sinks; parse_log_level and set_log_level change the threshold after that.
 */
#include "config/logging.hpp"

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

#include "utils/log_text.hpp"
#include "utils/text.hpp"
#include "utils/utf8.hpp"

namespace zelkor::config {
namespace {

// err, critical and any other value, off included, all map to Error.
log::Level from_spdlog(spdlog::level::level_enum l) {
    switch (l) {
        case spdlog::level::trace: return log::Level::Trace;
        case spdlog::level::debug: return log::Level::Debug;
        case spdlog::level::info: return log::Level::Info;
        case spdlog::level::warn: return log::Level::Warn;
        default: return log::Level::Error;
    }
}

// Padded to five characters, so messages start in the same column at every level.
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
    // fetch_add returns the old value, and the thread_local is set only on a thread's first call.
    static std::atomic<unsigned> next{1};
    thread_local const unsigned mine = next.fetch_add(1);
    return mine;
}

// "2026-12-14T09:01:57.123456Z  INFO ThreadId(01) message"
class LineFormatter final : public spdlog::formatter {
public:
    LineFormatter(bool with_thread_id, LineStyle style) : with_thread_id_(with_thread_id), style_(style) {}

    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
        const auto since_epoch = msg.time.time_since_epoch();
        // Splits the time into whole seconds for gmtime_r and a microsecond remainder: 1.25 s
        // after the epoch gives secs 1 and micros 250000.
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
        const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch - secs).count();
        const std::time_t t = secs.count();
        std::tm tm{};
        gmtime_r(&t, &tm);
        fmt::format_to(std::back_inserter(dest), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z ", tm.tm_year + 1900,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
        // Marks the bytes of the level text, which ConsoleSink::append_coloured wraps in a colour
        // code.
        msg.color_range_start = dest.size();
        const auto lvl = level_text(msg.level);
        dest.append(lvl.data(), lvl.data() + lvl.size());
        msg.color_range_end = dest.size();
        if (with_thread_id_) fmt::format_to(std::back_inserter(dest), " ThreadId({:02})", thread_number());
        dest.push_back(' ');
        std::string payload;
        payload.reserve(msg.payload.size());
        const std::string_view text(msg.payload.data(), msg.payload.size());
        // The console style replaces each line feed with kContinuation. The syslog style passes no
        // continuation, so line feeds come out escaped.
        if (style_ == LineStyle::Console) {
            log::append_visible(payload, text, kContinuation);
        } else {
            log::append_visible(payload, text, nullptr, true);
        }
        dest.append(payload.data(), payload.data() + payload.size());
        dest.push_back('\n');
    }

    std::unique_ptr<spdlog::formatter> clone() const override {
        return std::make_unique<LineFormatter>(with_thread_id_, style_);
    }

private:
    // Continuation lines are indented, so that none of them can pass for a line of its own.
    static constexpr const char* kContinuation = "\n    ";
    bool with_thread_id_;
    LineStyle style_;
};

// Whether the syslog socket exists, looked at again at most once a second. Without it, syslog(3)
// opens a socket, fails to connect and closes it again for every line, and drops the line.
class SyslogPresence {
public:
    // The clock value is kept as raw ticks so that it fits in an atomic. next_check_ starts at 0,
    // so the first call stats the socket; a later call within a second of the last check returns
    // the cached answer.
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
    // The platform's own socket: /var/run/log on FreeBSD, /dev/log on Linux.
    static constexpr const char* kSyslogSocket = _PATH_LOG;
    std::atomic<std::chrono::steady_clock::rep> next_check_{0};
    std::atomic<bool> present_{false};
};

class SyslogSink final : public spdlog::sinks::base_sink<std::mutex> {
protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        // While the socket is missing, the record is dropped before any formatting is done.
        if (!presence_.present()) return;
        spdlog::memory_buf_t buf;
        formatter_->format(msg, buf);
        std::string_view line(buf.data(), buf.size());
        // The formatter ends every line with a line feed, and it is removed here so the record
        // does not end with one.
        if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
        // syslog takes a C string, so a NUL would cut the record short. The "%s" format keeps any
        // '%' in the text from being read as a directive.
        const std::string text = syslog_safe(line);
        ::syslog(syslog_priority(from_spdlog(msg.level)), "%s", text.c_str());
    }
    // This sink holds nothing back, so a flush has nothing to do.
    void flush_() override {}

private:
    SyslogPresence presence_;
};

// See make_console_sink. The colours are those of spdlog's colour console.
class ConsoleSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // The thread starts inside the constructor and locks the base class's mutex_ straight away.
    ConsoleSink(int fd, bool colours) : fd_(fd), colours_(colours), flusher_([this] { run_flusher(); }) {}

    // stopping_ is set under the lock so the flusher cannot miss it between checking its predicate
    // and starting to wait. After the join no other thread touches pending_, so the rest is
    // written without the lock.
    ~ConsoleSink() override {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        flusher_.join();
        write_out(pending_);
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t line;
        formatter_->format(msg, line);
        const bool urgent = msg.level >= spdlog::level::warn;
        const auto now = std::chrono::steady_clock::now();
        const bool first = pending_.empty();
        append_coloured(msg, line);
        if (urgent || (first && now - last_write_ >= kConsoleBatch) || pending_.size() >= kMaxPending) {
            write_pending(now);
            return;
        }
        if (first) {
            batch_started_ = now;
            wake_.notify_one();
        }
    }

    void flush_() override { write_pending(std::chrono::steady_clock::now()); }

private:
    // Once pending_ reaches 64 KiB, a line is written at once instead of waiting for the flusher.
    static constexpr std::size_t kMaxPending = 64u << 10;

    void append_coloured(const spdlog::details::log_msg& msg, const spdlog::memory_buf_t& line) {
        const std::string_view text(line.data(), line.size());
        // When colours are off, or no level range was marked, the line is added unchanged.
        if (!colours_ || msg.color_range_end <= msg.color_range_start) {
            pending_.append(text);
            return;
        }
        pending_.append(text.substr(0, msg.color_range_start));
        pending_.append(level_colour(msg.level));
        pending_.append(text.substr(msg.color_range_start, msg.color_range_end - msg.color_range_start));
        pending_.append("\033[m");
        pending_.append(text.substr(msg.color_range_end));
    }

    static std::string_view level_colour(spdlog::level::level_enum level) {
        switch (level) {
            case spdlog::level::trace: return "\033[37m";
            case spdlog::level::debug: return "\033[36m";
            case spdlog::level::info: return "\033[32m";
            case spdlog::level::warn: return "\033[33m\033[1m";
            case spdlog::level::err: return "\033[31m\033[1m";
            case spdlog::level::critical: return "\033[1m\033[41m";
            default: return "\033[m";
        }
    }

    // With mutex_ held.
    void write_pending(std::chrono::steady_clock::time_point now) {
        write_out(pending_);
        pending_.clear();
        // sink_it_ compares against this to decide whether a new first line can go out at once.
        last_write_ = now;
    }

    void write_out(const std::string& text) const {
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
            // A write cut short by a signal is retried, and a partial write carries on from done.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;  // nowhere to write to: the lines are dropped
            done += static_cast<std::size_t>(n);
        }
    }

    void run_flusher() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
            // On shutdown the thread returns and leaves whatever is in pending_ to the destructor.
            if (stopping_) return;
            const auto due = batch_started_ + kConsoleBatch;
            // Returns early if a warning, a flush or the size limit empties the buffer before the
            // batch is due.
            wake_.wait_until(lock, due, [this] { return stopping_ || pending_.empty(); });
            if (stopping_) return;
            // Writes only if lines are still waiting and the deadline has passed; otherwise the
            // loop starts over.
            if (!pending_.empty() && std::chrono::steady_clock::now() >= due) {
                write_pending(std::chrono::steady_clock::now());
            }
        }
    }

    const int fd_;
    const bool colours_;
    // Under the sink's mutex_.
    std::string pending_;
    std::chrono::steady_clock::time_point last_write_{};
    // The time the current batch's first line arrived. The flusher writes the batch kConsoleBatch
    // after it.
    std::chrono::steady_clock::time_point batch_started_{};
    bool stopping_ = false;
    std::condition_variable wake_;
    std::thread flusher_;  // last: started once the rest is ready
};


}  // namespace

Status LogReloadHandle::set(log::Level level) const {
    // Changes the global threshold and always reports success.
    log::set_threshold(level);
    return {};
}

std::shared_ptr<spdlog::sinks::sink> make_console_sink(int fd, bool colours) {
    auto sink = std::make_shared<ConsoleSink>(fd, colours);
    sink->set_formatter(make_console_formatter(true));
    return sink;
}

// A value that is not valid UTF-8 is not a setting anybody made on purpose: colours stay on.
bool colours_wanted(const char* no_color) {
    // An unset or empty NO_COLOR leaves colours on; "1" turns them off.
    return no_color == nullptr || *no_color == '\0' || !utils::is_valid_utf8(no_color);
}

std::unique_ptr<spdlog::formatter> make_console_formatter(bool with_thread_id, LineStyle style) {
    return std::make_unique<LineFormatter>(with_thread_id, style);
}

// Info goes to LOG_NOTICE and Debug to LOG_INFO, one syslog step above their names. Trace and Off
// fall to LOG_DEBUG.
int syslog_priority(log::Level level) {
    switch (level) {
        case log::Level::Error: return LOG_ERR;
        case log::Level::Warn: return LOG_WARNING;
        case log::Level::Info: return LOG_NOTICE;
        case log::Level::Debug: return LOG_INFO;
        default: return LOG_DEBUG;
    }
}

// Each NUL becomes three bytes, so the output can grow past the reserved size.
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
    // Only the first caller's lambda runs and sets first. Any later call, from any thread, aborts.
    static std::once_flag once;
    bool first = false;
    std::call_once(once, [&] { first = true; });
    if (!first) {
        // A second set-up is a programming error, never the result of input.
        std::fputs("Failed to initialize syslog\n", stderr);
        std::abort();
    }
    log::set_threshold(log::Level::Info);

    auto console = make_console_sink(STDOUT_FILENO, colours_wanted(std::getenv("NO_COLOR")));

    ::openlog("zelkor-edge-daemon", LOG_PID, LOG_LOCAL0);
    // The openlog above sets the ident, the PID in every record and the LOCAL0 facility before
    // this sink can send anything.
    auto sys = std::make_shared<SyslogSink>();
    sys->set_formatter(make_console_formatter(false, LineStyle::Syslog));

    // Both sinks have their formatters before they are attached, so no record is written with a
    // default layout.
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
    // Rejected first, because the numeric branch reads digits.front().
    if (text.empty()) return unsupported();
    for (const auto& [word, level] : kWords) {
        if (utils::equals_ignoring_case(text, word)) return level;
    }
    // A number from 0 to 5; a leading '+' and leading zeros name the same level.
    std::string_view digits = text;
    // A lone "+" leaves no digits and is rejected. A '-' fails the digit check.
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return unsupported();
    unsigned value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return unsupported();
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Checked after every digit, so a long string cannot overflow value. "0003" gives 3, while
        // "6" and "12" fail.
        if (value > 5) return unsupported();
    }
    // kWords is in numeric order, so the number indexes it directly: 0 is Off and 5 is Trace.
    return kWords[value].second;
}

Status set_log_level(const LogReloadHandle& handle, std::string_view text) {
    auto level = parse_log_level(text);
    // A parse error is passed on unchanged, and the level stays as it was.
    if (!level) return tl::unexpected(level.error());
    return handle.set(*level);
}

}  // namespace zelkor::config
