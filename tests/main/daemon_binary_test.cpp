// The daemon binary's start-up and stop as an operator sees them: texts on the console and on
// standard error, and exit codes.
#include <signal.h>

#include <gtest/gtest.h>

#include "../support/build_paths.hpp"
#include "../host/host.hpp"
#include "../support/daemon_process.hpp"
#include "../support/temp_dir.hpp"

namespace zelkor {
namespace {

using testing::DaemonProcess;

class DaemonBinary : public ::testing::Test {
protected:
    testing::TempDir dir;

    std::vector<std::string> args(const std::string& ini, std::vector<std::string> extra = {}) {
        std::vector<std::string> a = {"--uuid-path",
                                      dir.write("UUID", "edge-0001\n"),
                                      "--config",
                                      dir.write("zelkor-edge.config", ini),
                                      "--base-version-path",
                                      dir.file("base"),
                                      "--ctrl-version-path",
                                      dir.file("ctrl"),
                                      "--database-path",
                                      dir.path()};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
};

constexpr const char* kIni = "[AMQP]\nHost = 127.0.0.1\nUser = edge\nPassword = s3cret\nVhost = prod\n";

TEST_F(DaemonBinary, BadLogLevelEndsStartUp) {
    DaemonProcess d(ZELKOR_DAEMON_BINARY, args(std::string(kIni) + "[LOG]\nlevel = verbose\n"));
    ASSERT_EQ(d.wait_exit(), 1);
    const auto out = d.out();
    EXPECT_NE(out.find("Zelkor edge daemon, version 0.1.0-develop (rev e1c82b2)"), std::string::npos);
    EXPECT_NE(out.find("Config loaded at " + dir.file("zelkor-edge.config")), std::string::npos);
    EXPECT_NE(out.find("UUID edge-0001"), std::string::npos);
    EXPECT_NE(out.find("AMQP URL amqp://edge:********@127.0.0.1/prod"), std::string::npos);
    EXPECT_EQ(out.find("s3cret"), std::string::npos);
    EXPECT_EQ(out.find("started"), std::string::npos);
    EXPECT_EQ(d.err(), "Error: Unsupported log level: verbose\n");
}

// On one terminal (standard output and error to the same place) the lines logged before a
// start-up error come before its report, although the console gathers lines.
TEST_F(DaemonBinary, StartUpErrorReportComesAfterTheLinesLoggedBeforeIt) {
    auto a = args(std::string(kIni) + "[LOG]\nlevel = verbose\n");
    a.insert(a.begin(), {"-c", "exec \"$0\" \"$@\" 2>&1", ZELKOR_DAEMON_BINARY});
    DaemonProcess d("/bin/sh", a);
    ASSERT_EQ(d.wait_exit(), 1);
    const auto out = d.out();
    const auto report = out.find("Error: Unsupported log level: verbose\n");
    ASSERT_NE(report, std::string::npos) << out;
    EXPECT_EQ(report + std::string_view("Error: Unsupported log level: verbose\n").size(), out.size()) << out;
    EXPECT_LT(out.find("UUID edge-0001"), report) << out;
}

TEST_F(DaemonBinary, MissingConfigFile) {
    auto a = args(kIni);
    const auto missing = dir.file("absent.config");
    a[3] = missing;
    DaemonProcess d(ZELKOR_DAEMON_BINARY, a);
    ASSERT_EQ(d.wait_exit(), 1);
    EXPECT_NE(d.out().find("Config loaded at " + missing), std::string::npos);
    EXPECT_EQ(d.err(), "Error: Failed to load config " + missing + "\n\nCaused by:\n    couldn't read " + missing +
                           ": No such file or directory (os error 2)\n");
}

TEST_F(DaemonBinary, CommandLineExits) {
    DaemonProcess bad(ZELKOR_DAEMON_BINARY, {"--no-such-option"});
    EXPECT_EQ(bad.wait_exit(), 2);
    EXPECT_FALSE(bad.err().empty());
    EXPECT_EQ(bad.out().find("Config loaded"), std::string::npos);

    DaemonProcess help(ZELKOR_DAEMON_BINARY, {"--help"});
    EXPECT_EQ(help.wait_exit(), 0);
    EXPECT_NE(help.out().find("--ctrl-version-path"), std::string::npos);
}

// Start-up touches pf, so this one runs on the stand-in host. The broker is unreachable, so the
// daemon sits in its reconnect pause when the signal comes.
TEST_F(DaemonBinary, SignalStopsGracefully) {
    if (auto why = testing::host_unavailable()) GTEST_SKIP() << *why;
    testing::TempDir state;
    std::vector<std::string> command = {"--state", state.path(), "--keep", dir.path(), "--", ZELKOR_DAEMON_BINARY,
                                        "-u", "amqp://edge:s3cret@127.0.0.1:1/prod"};
    const auto a = args(kIni);
    command.insert(command.end(), a.begin(), a.end());
    DaemonProcess d(testing::kHostDir + "/enter", command);
    ASSERT_TRUE(d.wait_for_output("Waiting 5 seconds")) << d.out() << d.err();
    // A broken pipe is the failure of the write that met it, never the end of the daemon.
    d.signal(SIGPIPE);
    d.signal(SIGTERM);
    ASSERT_EQ(d.wait_exit(), 0) << d.out();
    const auto out = d.out();
    EXPECT_NE(out.find("PF is ready"), std::string::npos);
    EXPECT_NE(out.find("Main loop error: "), std::string::npos);
    EXPECT_NE(out.find("Received shutdown signal, graceful shutdown"), std::string::npos);
    EXPECT_EQ(out.find("Reconnecting to"), std::string::npos);
    EXPECT_NE(d.out().find("Daemon has stopped"), std::string::npos);
}

}  // namespace
}  // namespace zelkor
