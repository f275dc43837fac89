#include "service/pid.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include <gtest/gtest.h>

#include "../support/log_capture.hpp"
#include "../support/temp_dir.hpp"
#include "utils/error.hpp"

namespace zelkor::service {
namespace {

using zelkor::testing::LogCapture;
using zelkor::testing::LogEvent;
using zelkor::testing::TempDir;

// A pid that certainly belonged to a process and no longer does.
pid_t reaped_pid() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

TEST(PidFile, ParsesTrimmedSignedDecimal) {
    struct Case {
        std::string content;
        std::optional<std::int32_t> expected;
    };
    const Case cases[] = {
        {"123", 123},
        {" 123\n", 123},
        {"\t42\r\n", 42},
        {"+123", 123},
        {"-5", -5},
        {"0", 0},
        {"007", 7},
        {"2147483647", 2147483647},
        {"-2147483648", INT32_MIN},
        {"2147483648", std::nullopt},
        {"-2147483649", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"12x", std::nullopt},
        {"", std::nullopt},
        {" \n", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"+-5", std::nullopt},
        {"1 2", std::nullopt},
        {"1\n2\n", std::nullopt},
        {"0x10", std::nullopt},
        {"\xEF\xBC\x91", std::nullopt},  // fullwidth digit one
    };
    TempDir dir;
    for (const auto& c : cases) {
        const std::string path = dir.write("x.pid", c.content);
        EXPECT_EQ(read_pid_file(path), c.expected) << c.content;
        EXPECT_EQ(pid_file_present(path), c.expected.has_value()) << c.content;
    }
    EXPECT_EQ(read_pid_file(dir.file("missing.pid")), std::nullopt);
    EXPECT_FALSE(pid_file_present(dir.file("missing.pid")));
    EXPECT_EQ(read_pid_file(dir.path()), std::nullopt);
}

TEST(PidAlive, ProbesWithKill) {
    EXPECT_TRUE(pid_alive(::getpid()));
    EXPECT_FALSE(pid_alive(reaped_pid()));
}

TEST(PidAlive, UnrunnableProbeCountsAsAliveAndWarns) {
    LogCapture logs;
    EXPECT_TRUE(pid_alive(42, ProbePrograms{"/nonexistent/kill", kPsPath}));
    const std::vector<LogEvent> expected = {
        {"zelkor_edge_daemon::service", spdlog::level::warn,
         "Failed to probe pid 42: Failed to execute /nonexistent/kill -0 42: " + errno_text(ENOENT)},
    };
    EXPECT_EQ(logs.events(), expected);
}

TEST(FindRunningPid, MatchesLiveProcessByCommandLine) {
    TempDir dir;
    const std::string self = std::to_string(::getpid());
    const std::string dead = std::to_string(reaped_pid());
    // ps shows this test binary's own command line.
    const std::string own_name = program_invocation_short_name;
    struct Case {
        std::string content;
        std::string program;
        bool found;
    };
    const Case cases[] = {
        {self + "\n", own_name, true},
        {self, "", true},
        {self, "no-such-program-text", false},
        {self, "TEST_SERVICE", own_name != "test_service"},  // case-sensitive
        {dead, "", false},
        {"-5", "", false},
        {"0", "", false},
        {"junk", "", false},
    };
    for (const auto& c : cases) {
        const std::string path = dir.write("x.pid", c.content);
        const auto pid = find_running_pid(path, c.program);
        if (c.found) {
            EXPECT_EQ(pid, std::optional<std::int32_t>(std::stoi(c.content))) << c.content << " " << c.program;
        } else {
            EXPECT_EQ(pid, std::nullopt) << c.content << " " << c.program;
        }
    }
    EXPECT_EQ(find_running_pid(dir.file("missing.pid"), ""), std::nullopt);
}

TEST(FindRunningPid, OutcomeOfThePsStep) {
    TempDir dir;
    const std::string pid_file = dir.write("x.pid", std::to_string(::getpid()));
    const std::string ps_fails = dir.script("ps-fails", "exit 1");
    const std::string ps_other = dir.script("ps-other", "echo /usr/sbin/other");
    const std::string args_file = dir.file("args");
    const std::string ps_records = dir.script("ps-records", "printf '%s\\n' \"$@\" > " + args_file + "; echo /x/daemon -f");

    EXPECT_EQ(find_running_pid(pid_file, "", ProbePrograms{kKillPath, ps_fails}), std::nullopt);
    EXPECT_EQ(find_running_pid(pid_file, "daemon", ProbePrograms{kKillPath, ps_other}), std::nullopt);
    EXPECT_EQ(find_running_pid(pid_file, "/x/daemon", ProbePrograms{kKillPath, ps_records}), ::getpid());
    EXPECT_EQ(zelkor::testing::read_file(args_file), "-p\n" + std::to_string(::getpid()) + "\n-o\ncommand=\n");

    LogCapture logs;
    EXPECT_EQ(find_running_pid(pid_file, "anything", ProbePrograms{kKillPath, "/nonexistent/ps"}), ::getpid());
    const std::string pid = std::to_string(::getpid());
    const std::vector<LogEvent> expected = {
        {"zelkor_edge_daemon::service", spdlog::level::warn,
         "Failed to identify pid " + pid + ": Failed to execute /nonexistent/ps -p " + pid +
             " -o command=: " + errno_text(ENOENT)},
    };
    EXPECT_EQ(logs.events(), expected);
}

// A child running `script` under /bin/sh, not reaped by anybody until the test does.
pid_t spawn_sh(const std::string& script) {
    pid_t pid = -1;
    const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) return -1;
    return pid;
}

TEST(TerminateAndWait, ReturnsOnceTheProcessHasEndedEvenUnreaped) {
    const pid_t pid = spawn_sh("exec sleep 60");
    ASSERT_GT(pid, 0);
    // Our own unreaped child stays a zombie: kill(pid, 0) would still find it.
    EXPECT_TRUE(terminate_and_wait(pid, std::chrono::seconds(30)));
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);

    EXPECT_TRUE(terminate_and_wait(reaped_pid(), std::chrono::seconds(30))) << "a process already gone";
}

TEST(TerminateAndWait, GivesUpOnAProcessThatIgnoresTheSignal) {
    const pid_t pid = spawn_sh("trap '' TERM; exec sleep 60");
    ASSERT_GT(pid, 0);
    // The shell must have set the trap before the signal comes.
    const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
    for (int i = 0; i < 3000 && ::access(exe.c_str(), F_OK) == 0; ++i) {
        char target[256] = {};
        if (::readlink(exe.c_str(), target, sizeof target - 1) > 0 && std::string(target).find("sleep") != std::string::npos) break;
        ::usleep(10'000);
    }
    EXPECT_FALSE(terminate_and_wait(pid, std::chrono::milliseconds(300)));
    EXPECT_EQ(::kill(pid, 0), 0) << "still there";
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

TEST(StartedRecord, NamesThePidAndTheTextTheServiceWasStartedOn) {
    TempDir dir;
    const std::string record = dir.file("svc.pid.started");
    EXPECT_FALSE(started_on(record, 42, "a\n")) << "no record";
    record_started(record, 42, "port=1\nx\n");
    struct Case {
        std::int32_t pid;
        std::string text;
        bool kept;
    };
    const Case cases[] = {
        {42, "port=1\nx\n", true},
        {43, "port=1\nx\n", false},
        {42, "port=1\nx", false},
        {42, "port=2\nx\n", false},
    };
    for (const auto& c : cases) EXPECT_EQ(started_on(record, c.pid, c.text), c.kept) << c.pid << " " << c.text;
    dir.write("svc.pid.started", "junk");
    EXPECT_FALSE(started_on(record, 42, ""));
}

}  // namespace
}  // namespace zelkor::service
