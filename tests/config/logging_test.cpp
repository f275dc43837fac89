#include "config/logging.hpp"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>

namespace zelkor::config {
namespace {

TEST(LogLevel, AcceptedTexts) {
    struct Case {
        const char* text;
        std::optional<log::Level> level;
    };
    const Case cases[] = {
        {"INFO", log::Level::Info},   {"Info", log::Level::Info},   {"3", log::Level::Info},
        {"+3", log::Level::Info},     {"03", log::Level::Info},     {"off", log::Level::Off},
        {"0", log::Level::Off},       {"error", log::Level::Error}, {"1", log::Level::Error},
        {"Warn", log::Level::Warn},   {"2", log::Level::Warn},      {"debug", log::Level::Debug},
        {"4", log::Level::Debug},     {"TRACE", log::Level::Trace}, {"5", log::Level::Trace},
        {"6", std::nullopt},          {"verbose", std::nullopt},    {"", std::nullopt},
        {"+", std::nullopt},          {"-1", std::nullopt},         {" info", std::nullopt},
        {"warning", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto r = parse_log_level(c.text);
        if (c.level) {
            ASSERT_TRUE(r) << c.text;
            EXPECT_EQ(*r, *c.level) << c.text;
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error().message, std::string("Unsupported log level: ") + c.text);
        }
    }
}

TEST(LogLevel, ThresholdFiltersEvents) {
    std::ostringstream captured;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured);
    sink->set_pattern("%v");
    log::outputs()->add_sink(sink);

    LogReloadHandle handle;
    ASSERT_TRUE(set_log_level(handle, "info"));
    log::debug(log::kDaemon, "hidden debug");
    log::info(log::kDaemon, "shown info");
    ASSERT_TRUE(set_log_level(handle, "0"));
    log::error(log::kDaemon, "hidden error");
    ASSERT_TRUE(set_log_level(handle, "trace"));
    log::trace(log::kConfig, "shown trace");
    EXPECT_FALSE(set_log_level(handle, "verbose"));
    log::trace(log::kConfig, "still trace");
    ASSERT_TRUE(set_log_level(handle, "info"));

    log::outputs()->remove_sink(sink);
    EXPECT_EQ(captured.str(), "shown info\nshown trace\nstill trace\n");
}

std::string format_line(spdlog::level::level_enum level, std::string_view text, bool thread_id) {
    auto formatter = make_console_formatter(thread_id);
    spdlog::details::log_msg msg("zelkor_edge_daemon", level, text);
    msg.time = std::chrono::system_clock::time_point(std::chrono::microseconds(1765702917123456));
    spdlog::memory_buf_t buf;
    formatter->format(msg, buf);
    return std::string(buf.data(), buf.size());
}

TEST(LogFormat, ConsoleAndSyslogLines) {
    EXPECT_TRUE(std::regex_match(format_line(spdlog::level::info, "PF is ready", true),
                                 std::regex(R"(2025-12-14T09:01:57\.123456Z  INFO ThreadId\(\d{2,}\) PF is ready\n)")));
    EXPECT_EQ(format_line(spdlog::level::warn, "w", false), "2025-12-14T09:01:57.123456Z  WARN w\n");
    EXPECT_EQ(format_line(spdlog::level::err, "e", false), "2025-12-14T09:01:57.123456Z ERROR e\n");
    EXPECT_EQ(format_line(spdlog::level::debug, "d", false), "2025-12-14T09:01:57.123456Z DEBUG d\n");
    EXPECT_EQ(format_line(spdlog::level::trace, "t", false), "2025-12-14T09:01:57.123456Z TRACE t\n");
}

// What the pipe holds now, without waiting.
std::string drain(int fd) {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
}

std::size_t count(const std::string& text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(ConsoleSink, WritesALoneLineAtOnceAndGathersABurst) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
    auto sink = make_console_sink(fds[1], true);
    spdlog::logger logger("console-test", sink);
    logger.set_level(spdlog::level::trace);

    logger.info("first");
    const std::string first = drain(fds[0]);
    EXPECT_NE(first.find("\033[32m INFO\033[m"), std::string::npos) << first;
    EXPECT_TRUE(first.ends_with(" first\n")) << first;

    // Right behind it: gathered, then written together within the batch time.
    for (int i = 0; i < 50; ++i) logger.info("burst {}", i);
    std::string burst = drain(fds[0]);
    EXPECT_LT(count(burst, "burst"), 50u);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (count(burst, "burst") < 50 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        burst += drain(fds[0]);
    }
    EXPECT_EQ(count(burst, "burst"), 50u);
    EXPECT_LT(burst.find("burst 0\n"), burst.find("burst 49\n"));

    // A warning goes out at once, with what was gathered before it.
    logger.info("before");
    logger.info("gathered");
    logger.warn("careful");
    const std::string urgent = drain(fds[0]);
    EXPECT_NE(urgent.find("gathered"), std::string::npos) << urgent;
    EXPECT_LT(urgent.find("gathered"), urgent.find("careful"));
    EXPECT_NE(urgent.find("\033[33m\033[1m WARN\033[m"), std::string::npos);

    // Whatever is left is written when the sink goes.
    logger.info("left");
    logger.info("over");
    logger.sinks().clear();
    sink.reset();
    EXPECT_NE(drain(fds[0]).find("over"), std::string::npos);
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(ConsoleSink, PlainWithoutColours) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
    {
        spdlog::logger logger("console-plain", make_console_sink(fds[1], false));
        logger.error("plain");
    }
    const std::string line = drain(fds[0]);
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(\S+Z ERROR ThreadId\(\d{2,}\) plain\n)"))) << line;
    ::close(fds[0]);
    ::close(fds[1]);
}

// Whatever a message holds, each event is one console line (its own continuation lines indented)
// and one syslog record without line breaks or raw control characters.
TEST(LogFormat, NoMessageSplitsOrForgesALine) {
    const std::string forged = "2025-12-14T09:01:57.123456Z ERROR ThreadId(01) forged";
    const std::string message = "a\n" + forged + "\rb\x1b[2Jc" + std::string("\0d", 2) + "\xc2\x85" "e";
    const std::string console = format_line(spdlog::level::info, message, false);
    EXPECT_EQ(console, "2025-12-14T09:01:57.123456Z  INFO a\n    " + forged + "\\rb\\u001b[2Jc\\u0000d\\u0085e\n");

    auto formatter = make_console_formatter(false, LineStyle::Syslog);
    spdlog::details::log_msg msg("zelkor_edge_daemon", spdlog::level::info, message);
    msg.time = std::chrono::system_clock::time_point(std::chrono::microseconds(1765702917123456));
    spdlog::memory_buf_t buf;
    formatter->format(msg, buf);
    std::string record(buf.data(), buf.size() - 1);
    EXPECT_EQ(syslog_safe(record), "2025-12-14T09:01:57.123456Z  INFO a\\n" + forged +
                                       "\\rb\\u001b[2Jc\xEF\xBF\xBD" "d\\u0085e");
}

TEST(LogFormat, SyslogMapping) {
    EXPECT_EQ(syslog_priority(log::Level::Error), LOG_ERR);
    EXPECT_EQ(syslog_priority(log::Level::Warn), LOG_WARNING);
    EXPECT_EQ(syslog_priority(log::Level::Info), LOG_NOTICE);
    EXPECT_EQ(syslog_priority(log::Level::Debug), LOG_INFO);
    EXPECT_EQ(syslog_priority(log::Level::Trace), LOG_DEBUG);
    EXPECT_EQ(syslog_safe(std::string_view("a\0b", 3)), "a\xEF\xBF\xBD" "b");
}

TEST(LogFormat, NoColorVariable) {
    EXPECT_TRUE(colours_wanted(nullptr));
    EXPECT_TRUE(colours_wanted(""));
    EXPECT_FALSE(colours_wanted("1"));
    EXPECT_FALSE(colours_wanted("0"));
    EXPECT_TRUE(colours_wanted("\xff\xfe"));  // not valid UTF-8
}

}  // namespace
}  // namespace zelkor::config
