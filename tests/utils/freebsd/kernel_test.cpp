/*
 * Tests set_sysctl and load_kernel_module by running them against shell scripts written into a
 * temporary directory in place of the real tools. Each script records its arguments, or sets a
 * chosen exit status and stderr, so that success, failure and already-loaded paths can each be
 * driven. Every case checks the returned result, the exact error text and the log events captured
 * during the call.
 */
#include "utils/freebsd/kernel.hpp"

#include <cerrno>
#include <cstring>
#include <optional>

#include <gtest/gtest.h>

#include "../../support/log_capture.hpp"
#include "../../support/temp_dir.hpp"
#include "utils/secret_text.hpp"

namespace zelkor::utils::freebsd {
namespace {

using zelkor::testing::LogCapture;
using zelkor::testing::LogEvent;
using zelkor::testing::read_file;
using zelkor::testing::TempDir;

// Logger target that every expected log event must carry.
constexpr const char* kTarget = "zelkor_edge_daemon::utils::freebsd";

TEST(SetSysctl, PassesOneNameValueArgument) {
    TempDir dir;
    const std::string args = dir.file("args");
    // The script writes each argument on its own line into args, so a one-line file proves exactly
    // one name=value argument was passed.
    const std::string sysctl = dir.script("sysctl", "printf '%s\\n' \"$@\" > " + args + "; echo 'old -> new'");
    struct Case {
        const char* name;
        std::int32_t value;
        const char* argument;
    };
    // INT32_MIN checks that the most negative value prints in full, as kern.x=-2147483648.
    const Case cases[] = {
        {"net.inet.carp.demotion", -1, "net.inet.carp.demotion=-1\n"},
        {"net.inet.ip.forwarding", 1, "net.inet.ip.forwarding=1\n"},
        {"kern.x", INT32_MIN, "kern.x=-2147483648\n"},
    };
    for (const auto& c : cases) {
        LogCapture logs;
        ASSERT_TRUE(set_sysctl(c.name, c.value, sysctl).has_value()) << c.name;
        EXPECT_EQ(read_file(args), c.argument);
        const std::vector<LogEvent> expected = {
            {kTarget, spdlog::level::info, std::string("sysctl ") + std::string(c.argument, std::strlen(c.argument) - 1)},
        };
        EXPECT_EQ(logs.events(), expected);
    }
}

TEST(SetSysctl, FailuresCarryTheCommandText) {
    TempDir dir;
    const std::string sysctl = dir.script("sysctl", "echo 'sysctl: unknown oid' >&2; exit 1");
    struct Case {
        std::string program;
        std::string message;
    };
    // A run that exits non-zero yields the command, its code and its stderr in one message; a
    // program that cannot start yields the errno text instead. Neither case carries causes or logs
    // anything.
    const Case cases[] = {
        {sysctl, "Failed to set sysctl a.b=7: " + sysctl + " a.b=7 failed (code 1): sysctl: unknown oid\n"},
        {"/nonexistent/sysctl",
         "Failed to set sysctl a.b=7: Failed to execute /nonexistent/sysctl a.b=7: " + errno_text(ENOENT)},
    };
    for (const auto& c : cases) {
        LogCapture logs;
        const auto r = set_sysctl("a.b", 7, c.program);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, c.message);
        EXPECT_TRUE(r.error().causes.empty());
        EXPECT_TRUE(logs.events().empty());
    }
}

TEST(LoadKernelModule, OutcomeByExitAndStderr) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string body;
        std::optional<std::string> error;  // nullopt: success
        std::vector<LogEvent> logs;
    };
    // The already-loaded stderr counts as success with an info log, while other stderr becomes the
    // error. A signal kill leaves an empty explanation, and 3000 bytes of stderr are cut to
    // kProgramOutputMax with 1976 bytes reported dropped.
    const Case cases[] = {
        {"loads", "exit 0", std::nullopt, {}},
        {"already loaded", "echo \"kldload: can't load $1: module already loaded or in kernel\" >&2; exit 1",
         std::nullopt, {{kTarget, spdlog::level::info, "Kernel module carp already loaded"}}},
        {"other failure", "echo \"kldload: can't load $1: No such file or directory\" >&2; exit 1",
         "Failed to load kernel module carp: kldload: can't load carp: No such file or directory\n", {}},
        {"signal", "kill -9 $$", "Failed to load kernel module carp: ", {}},
        {"long explanation", "head -c 3000 /dev/zero | tr '\\0' x >&2; exit 1",
         "Failed to load kernel module carp: " + std::string(kProgramOutputMax, 'x') + "...[1976 more bytes]", {}},
    };
    for (const auto& c : cases) {
        // &c - cases is the case's index, giving each case its own script name.
        const std::string kldload = dir.script(std::string("kldload-") + std::to_string(&c - cases), c.body);
        LogCapture logs;
        const auto r = load_kernel_module("carp", kldload);
        ASSERT_EQ(r.has_value(), !c.error.has_value()) << c.name;
        if (c.error) {
            EXPECT_EQ(r.error().message, *c.error) << c.name;
            EXPECT_TRUE(r.error().causes.empty()) << c.name;
        }
        EXPECT_EQ(logs.events(), c.logs) << c.name;
    }
}

TEST(LoadKernelModule, UnstartableProgramIsTheCommandError) {
    const auto r = load_kernel_module("pfsync", "/nonexistent/kldload");
    ASSERT_FALSE(r.has_value());
    // Here the start failure is returned unwrapped, and the errno text also appears as its single
    // cause.
    EXPECT_EQ(r.error().message, "Failed to execute /nonexistent/kldload pfsync: " + errno_text(ENOENT));
    EXPECT_EQ(r.error().causes, std::vector<std::string>{errno_text(ENOENT)});
}

}  // namespace
}  // namespace zelkor::utils::freebsd
