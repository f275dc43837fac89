#include "service/pid.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <thread>
#include <variant>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../support/log_capture.hpp"
#include "../support/process_group.hpp"
#include "../support/process_table.hpp"
#include "../support/streamed_runner.hpp"
#include "../support/temp_dir.hpp"
#include "utils/error.hpp"

namespace zelkor::service {
namespace {

using zelkor::testing::LogCapture;
using zelkor::testing::LogEvent;
using zelkor::testing::own_process_line;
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

// A fifo or a link at a pid file: reading it waits on nothing and follows nothing, and before the
// service is started on that path whatever stands there but a regular file goes (the service would
// write its pid through a link, or wait on a fifo).
TEST(PidFile, FifoOrLinkIsNoPidAndGoesBeforeAStart) {
    TempDir dir;
    const std::string victim = dir.write("victim", "4242\n");
    const std::string path = dir.file("x.pid");
    struct Case {
        const char* kind;
        std::function<void()> plant;
    };
    const Case cases[] = {
        {"a fifo", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
        {"a symbolic link", [&] { ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        c.plant();
        LogCapture logs;
        EXPECT_EQ(read_pid_file(path), std::nullopt);
        EXPECT_TRUE(clear_pid_file_path(path));
        struct stat st {};
        EXPECT_NE(::lstat(path.c_str(), &st), 0);
        EXPECT_EQ(zelkor::testing::read_file(victim), "4242\n");
        const auto texts = logs.texts();
        ASSERT_EQ(texts.size(), 2u);
        EXPECT_EQ(texts[0], "Failed to read " + path + ": found " + c.kind + ", not a regular file");
        EXPECT_EQ(texts[1], std::string("Removed ") + c.kind + " at the pid file " + path);
    }
    dir.write("x.pid", "7\n");
    EXPECT_TRUE(clear_pid_file_path(path));
    EXPECT_EQ(read_pid_file(path), 7);
}

// A pid file path the service cannot write is told before a start (a caller restarting a running
// service asks first, and keeps it running): what stands there is left as it is.
TEST(PidFile, PathNoServiceCanWriteIsAnError) {
    TempDir dir;
    const std::string blocked = dir.file("dir.pid");
    ASSERT_EQ(::mkdir(blocked.c_str(), 0755), 0);
    dir.write("dir.pid/kept", "");
    const std::string not_a_dir = dir.write("file", "");
    const struct {
        std::string path;
        std::string error;
    } cases[] = {
        {blocked, "Found a directory at the pid file " + blocked},
        {dir.file("missing/x.pid"), "The directory of the pid file " + dir.file("missing/x.pid") + " is missing"},
        {not_a_dir + "/x.pid", "Cannot examine the pid file " + not_a_dir + "/x.pid: Not a directory (os error 20)"},
    };
    for (const auto& c : cases) {
        const auto cleared = clear_pid_file_path(c.path);
        ASSERT_FALSE(cleared) << c.path;
        EXPECT_EQ(cleared.error().message, c.error);
    }
    EXPECT_TRUE(std::filesystem::exists(blocked + "/kept"));
    EXPECT_TRUE(clear_pid_file_path(dir.file("absent.pid")));
}

TEST(PidAlive, ProbesWithKill) {
    EXPECT_TRUE(pid_alive(::getpid(), {}, utils::system_command_runner()));
    EXPECT_FALSE(pid_alive(reaped_pid(), {}, utils::system_command_runner()));
}

TEST(PidAlive, UnrunnableProbeCountsAsAliveAndWarns) {
    LogCapture logs;
    EXPECT_TRUE(pid_alive(42, ProbePrograms{"/nonexistent/kill", kPsPath}, utils::system_command_runner()));
    const std::vector<LogEvent> expected = {
        {"zelkor_edge_daemon::service", spdlog::level::warn,
         "Failed to probe pid 42: Failed to execute /nonexistent/kill -0 42: " + errno_text(ENOENT)},
    };
    EXPECT_EQ(logs.events(), expected);
}

// A stop kills the commands still running: a probe ended so has not said the process is gone.
TEST(PidAlive, ProbeKilledBeforeItAnswersCountsAsAlive) {
    TempDir dir;
    const std::string killed = dir.script("kill-killed", "kill -KILL $$");
    EXPECT_TRUE(pid_alive(reaped_pid(), ProbePrograms{killed, kPsPath}, utils::system_command_runner()));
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
        const auto pid = find_running_pid(path, c.program, {}, utils::system_command_runner());
        if (c.found) {
            EXPECT_EQ(pid, std::optional<std::int32_t>(std::stoi(c.content))) << c.content << " " << c.program;
        } else {
            EXPECT_EQ(pid, std::nullopt) << c.content << " " << c.program;
        }
    }
    EXPECT_EQ(find_running_pid(dir.file("missing.pid"), "", {}, utils::system_command_runner()), std::nullopt);
}

TEST(FindRunningPid, OutcomeOfThePsStep) {
    TempDir dir;
    const std::string pid_file = dir.write("x.pid", std::to_string(::getpid()));
    const std::string ps_fails = dir.script("ps-fails", "exit 1");
    const std::string ps_other = dir.script("ps-other", "echo /usr/sbin/other");
    const std::string args_file = dir.file("args");
    const std::string ps_records = dir.script("ps-records", "printf '%s\\n' \"$@\" > " + args_file + "; echo /x/daemon -f");
    const utils::CommandRunner& runner = utils::system_command_runner();

    EXPECT_EQ(find_running_pid(pid_file, "", ProbePrograms{kKillPath, ps_fails}, runner), std::nullopt);
    EXPECT_EQ(find_running_pid(pid_file, "daemon", ProbePrograms{kKillPath, ps_other}, runner), std::nullopt);
    // Killed before it answered (a stop): taken on trust, as when ps cannot run.
    const std::string ps_killed = dir.script("ps-killed", "kill -KILL $$");
    EXPECT_EQ(find_running_pid(pid_file, "daemon", ProbePrograms{kKillPath, ps_killed}, runner), ::getpid());
    EXPECT_EQ(find_running_pid(pid_file, "/x/daemon", ProbePrograms{kKillPath, ps_records}, runner), ::getpid());
    EXPECT_EQ(zelkor::testing::read_file(args_file), "-p\n" + std::to_string(::getpid()) + "\n-o\ncommand=\n");

    LogCapture logs;
    EXPECT_EQ(find_running_pid(pid_file, "anything", ProbePrograms{kKillPath, "/nonexistent/ps"}, runner), ::getpid());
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

// One reading of a command line for every lookup: each word whole, byte for byte. The daemon's own
// service names its program and its file; the other readings only tell a program that may run.
TEST(OwnService, OneMatcherReadsEveryCommandLine) {
    const OwnService svc{"/usr/local/sbin/dnsmasq", "/var/zelkor/dnsmasq.conf", "/var/run/dnsmasq.pid"};
    struct Case {
        std::string command;
        bool own;
        bool runs;
        bool may_run;
    };
    const Case cases[] = {
        {"/usr/local/sbin/dnsmasq -C /var/zelkor/dnsmasq.conf", true, true, true},
        {"/usr/local/sbin/dnsmasq   -C\t/var/zelkor/dnsmasq.conf --keep", true, true, true},
        {"nginx: master process /usr/local/sbin/dnsmasq -c /var/zelkor/dnsmasq.conf", true, false, true},
        {"/usr/local/sbin/dnsmasq --test -C /var/zelkor/dnsmasq.conf.tmp", false, true, true},
        {"/usr/local/sbin/dnsmasq -C /etc/dnsmasq.conf", false, true, true},
        {"/usr/sbin/dnsmasq -C /var/zelkor/dnsmasq.conf", false, false, true},
        {"dnsmasq: master process", false, false, true},
        {"/usr/local/sbin/dnsmasq", false, true, true},
        {"[dnsmasq]", false, true, true},
        {"[dnsmasq] <defunct>", false, false, false},
        {"/usr/local/sbin/dnsmasq-helper -C /var/zelkor/dnsmasq.conf", false, false, false},
        {"/var/zelkor/dnsmasq.conf", false, false, false},
        {"sleep 60", false, false, false},
        {"", false, false, false},
    };
    for (const auto& c : cases) {
        const auto match = match_command(c.command, svc.program, svc.config);
        EXPECT_EQ(match.own(), c.own) << c.command;
        EXPECT_EQ(match.runs_program(), c.runs) << c.command;
        EXPECT_EQ(match.may_run_program(), c.may_run) << c.command;
    }
    EXPECT_FALSE(match_command("/usr/local/sbin/dnsmasq -C /var/zelkor/dnsmasq.conf", svc.program).own())
        << "no file asked for, none named";
}

TEST(OwnService, ParsesTheProcessList) {
    const auto entries = parse_process_list(
        "    1     0     1 /sbin/init splash\n"
        " 4242     1  4242 /usr/local/sbin/haproxy -W -D -f /var/zelkor/haproxy.cfg\n"
        "  100  4242  4242 /usr/local/sbin/haproxy -W -D -f /var/zelkor/haproxy.cfg\n"
        "   77     2     0\n"
        "  555     1     0 [kworker/0:1]\n");
    ASSERT_TRUE(entries) << entries.error();
    ASSERT_EQ(entries->size(), 5u);
    EXPECT_EQ((*entries)[0].pid, 1);
    EXPECT_EQ((*entries)[0].ppid, 0);
    EXPECT_EQ((*entries)[0].sid, 1);
    EXPECT_EQ((*entries)[0].command, "/sbin/init splash");
    EXPECT_EQ((*entries)[2].pid, 100);
    EXPECT_EQ((*entries)[2].ppid, 4242);
    EXPECT_EQ((*entries)[2].sid, 4242);
    EXPECT_EQ((*entries)[3].command, "");
    EXPECT_EQ((*entries)[4].command, "[kworker/0:1]");

    const auto ids = parse_process_list(" 4242     1\n  100  4242\n", ProcessColumns::IdsOnly);
    ASSERT_TRUE(ids) << ids.error();
    ASSERT_EQ(ids->size(), 2u);
    EXPECT_EQ((*ids)[1].pid, 100);
    EXPECT_EQ((*ids)[1].ppid, 4242);
    const auto none = parse_process_list("");
    ASSERT_TRUE(none) << "read whole, and empty";
    EXPECT_TRUE(none->empty());
}

// FreeBSD's ps lists the kernel first, as pid 0, and init as its child: a table like any other.
TEST(OwnService, ReadsFreeBsdsTableWithTheKernelFirst) {
    struct Case {
        std::string listing;
        ProcessColumns columns;
    };
    const Case cases[] = {
        {"    0     0     0 [kernel]\n"
         "    1     0     1 /sbin/init\n"
         "    2     0     0 [KTLS]\n"
         "   11     0     0 [idle]\n"
         "  812     1   812 /usr/local/sbin/haproxy -W -D -f /var/zelkor/haproxy.cfg\n",
         ProcessColumns::WithCommands},
        {"    0     0\n    1     0\n    2     0\n   11     0\n  812     1\n", ProcessColumns::IdsOnly},
    };
    for (const auto& c : cases) {
        const auto entries = parse_process_list(c.listing, c.columns);
        ASSERT_TRUE(entries) << entries.error();
        ASSERT_EQ(entries->size(), 5u);
        EXPECT_EQ((*entries)[0].pid, 0);
        EXPECT_EQ((*entries)[0].ppid, 0);
        EXPECT_EQ((*entries)[1].pid, 1);
        EXPECT_EQ((*entries)[4].pid, 812);
        if (c.columns == ProcessColumns::WithCommands) {
            EXPECT_EQ((*entries)[0].command, "[kernel]");
        }
    }
}

// A listing is read whole or not at all: one line that is no process, or a last line cut short,
// and nothing of it is believed.
TEST(OwnService, AListingWithALineThatIsNoProcessIsNoTable) {
    const std::string good = "    1     0     1 /sbin/init\n";
    struct Case {
        std::string listing;
        ProcessColumns columns;
        std::string error;
    };
    const Case cases[] = {
        {good + "junk line\n", ProcessColumns::WithCommands, "line 2 is not a process: \"junk line\""},
        {good + "PID PPID SID COMMAND\n", ProcessColumns::WithCommands, "line 2 is not a process: \"PID PPID SID COMMAND\""},
        {good + "\n", ProcessColumns::WithCommands, "line 2 is not a process: \"\""},
        {good + "   78     2\n", ProcessColumns::WithCommands, "line 2 is not a process: \"   78     2\""},
        {good + "  -3     1     1 x\n", ProcessColumns::WithCommands, "line 2 is not a process: \"  -3     1     1 x\""},
        {good + " 4242     1  4242 /usr/local/sbin/hap", ProcessColumns::WithCommands,
         "line 2 ends without a line feed: \" 4242     1  4242 /usr/local/sbin/hap\""},
        {" 4242     1\nx 1\n", ProcessColumns::IdsOnly, "line 2 is not a process: \"x 1\""},
        {" 4242     1     7\n", ProcessColumns::IdsOnly, "line 1 is not a process: \" 4242     1     7\""},
        {" 4242     1", ProcessColumns::IdsOnly, "line 1 ends without a line feed: \" 4242     1\""},
    };
    for (const auto& c : cases) {
        const auto entries = parse_process_list(c.listing, c.columns);
        ASSERT_FALSE(entries) << c.listing;
        EXPECT_EQ(entries.error(), c.error);
    }
}

// The process table is read as ps prints it, in pieces cut anywhere, and never held whole: the
// caller keeps what it needs of it, while the checks of a whole table see every line. A ps that
// fails after printing part of a listing gives its error, and nothing of that part.
TEST(OwnService, ReadsTheProcessTableAsPsPrintsIt) {
    TempDir dir;
    const OwnService svc{"/usr/local/sbin/svc", "/var/zelkor/svc.conf", dir.write("svc.pid", "4242\n")};
    const std::string listing = "    1     0     1 /sbin/init\n"
                                " 4242     1  4242 /usr/local/sbin/svc -c /var/zelkor/svc.conf\n"
                                " 4243  4242  4242 /usr/local/sbin/svc -c /var/zelkor/svc.conf\n"
                                " 4300     1  4300 /usr/bin/other -c /var/zelkor/svc.conf\n" +
                                own_process_line();
    const std::string ids = "    1     0\n 4242     1\n 4243  4242\n 4300     1\n" +
                            own_process_line(ProcessColumns::IdsOnly);
    const auto programs = zelkor::testing::listed_processes_live("/stand-in/ps");
    const auto whole = parse_process_list(listing);
    ASSERT_TRUE(whole) << whole.error();
    const auto pids_of = [](const std::vector<ProcessEntry>& entries) {
        std::vector<std::int32_t> pids;
        for (const auto& e : entries) pids.push_back(e.pid);
        return pids;
    };
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{64}, std::size_t{1} << 16}) {
        SCOPED_TRACE(piece);
        auto held_whole = std::make_shared<int>(0);
        const auto runner = zelkor::testing::streamed_runner(
            [&](const utils::CommandSpec& spec) -> tl::expected<std::string, utils::CommandError> {
                return spec.args.size() == 5 ? ids : listing;
            },
            piece, held_whole);
        const auto all = read_process_table(runner, programs);
        ASSERT_TRUE(all) << all.error();
        EXPECT_EQ(pids_of(*all), pids_of(*whole));
        EXPECT_EQ((*all)[3].command, "/usr/bin/other -c /var/zelkor/svc.conf");
        const auto master = read_process_table(runner, programs, ProcessColumns::WithCommands, {},
                                               [](const ProcessEntry& e) { return e.pid == 4242; });
        ASSERT_TRUE(master) << master.error();
        EXPECT_EQ(pids_of(*master), std::vector<std::int32_t>{4242});
        // The daemon's own line is checked, not kept.
        const auto none = read_process_table(runner, programs, ProcessColumns::WithCommands, {},
                                             [](const ProcessEntry&) { return false; });
        ASSERT_TRUE(none) << none.error();
        EXPECT_TRUE(none->empty());
        std::vector<std::int32_t> visited;
        const auto visit = visit_process_table(runner, programs, ProcessColumns::IdsOnly, {},
                                               [&](ProcessEntry&& e) { visited.push_back(e.pid); });
        ASSERT_TRUE(visit) << visit.error();
        EXPECT_EQ(visited, pids_of(*whole));
        const auto found = find_own_pid(svc, programs, runner);
        ASSERT_TRUE(found) << found.error();
        EXPECT_EQ(found->value_or(0), 4242);
        EXPECT_FALSE(remove_stale_pid_file(svc, programs, runner));
        EXPECT_EQ(*held_whole, 0) << "a process table was held whole";
    }

    // What makes a listing no table tells the same, whatever is kept of it and however it comes.
    const std::string ps = "/stand-in/ps -A -ww -o pid= -o ppid= -o sid= -o command= printed no whole process table: ";
    struct Case {
        std::string listing;
        std::string why;
    };
    const Case cases[] = {
        {own_process_line() + "junk\n" + listing, "line 2 is not a process: \"junk\""},
        {listing + " 4244  4242  4242 /usr/local/sbin/s", "line 6 ends without a line feed: \" 4244  4242  4242 /usr/local/sbin/s\""},
        {listing.substr(0, listing.size() - own_process_line().size()),
         fmt::format("the daemon's own process (pid {}) is not in it", pid_as_listed())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.listing);
        for (const std::size_t piece : {std::size_t{1}, std::size_t{1} << 16}) {
            const auto runner = zelkor::testing::streamed_runner(
                [&](const utils::CommandSpec&) -> tl::expected<std::string, utils::CommandError> { return c.listing; },
                piece);
            for (const ProcessFilter& keep : {ProcessFilter(), ProcessFilter([](const ProcessEntry&) { return false; })}) {
                const auto table = read_process_table(runner, programs, ProcessColumns::WithCommands, {}, keep);
                ASSERT_FALSE(table);
                EXPECT_EQ(table.error(), ps + c.why);
            }
        }
    }
    const auto failing = zelkor::testing::streamed_runner(
        [](const utils::CommandSpec& spec) -> tl::expected<std::string, utils::CommandError> {
            return tl::unexpected(zelkor::testing::ps_refused(spec.program));
        },
        3, std::make_shared<int>(0), listing);
    const auto failed = read_process_table(failing, programs);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), utils::display_command_error(zelkor::testing::ps_refused("/stand-in/ps")));
    const auto unknown = find_own_pid(svc, programs, failing);
    EXPECT_FALSE(unknown) << "taken: " << unknown->value_or(0);
}

// The process table is read through the runner the caller hands over, with one of two listings.
TEST(OwnService, ReadsTheProcessTableThroughTheRunner) {
    std::vector<utils::CommandSpec> specs;
    utils::CommandRunner runner;
    runner.run = [&](const utils::CommandSpec& spec) -> tl::expected<std::string, utils::CommandError> {
        specs.push_back(spec);
        if (spec.args.size() == 5) return " 4242     1\n 4243  4242\n" + own_process_line(ProcessColumns::IdsOnly);
        return " 4242     1  4242 /usr/local/sbin/svc -c /var/zelkor/svc.conf\n" + own_process_line();
    };
    const auto full = read_process_table(runner, ProbePrograms{kKillPath, "/stand-in/ps"});
    ASSERT_TRUE(full) << full.error();
    ASSERT_EQ(full->size(), 2u);
    EXPECT_EQ((*full)[0].command, "/usr/local/sbin/svc -c /var/zelkor/svc.conf");
    const auto ids = read_process_table(runner, ProbePrograms{kKillPath, "/stand-in/ps"}, ProcessColumns::IdsOnly);
    ASSERT_TRUE(ids) << ids.error();
    ASSERT_EQ(ids->size(), 3u);
    EXPECT_EQ((*ids)[1].pid, 4243);
    EXPECT_EQ((*ids)[1].ppid, 4242);
    ASSERT_EQ(specs.size(), 2u);
    EXPECT_EQ(specs[0].program, "/stand-in/ps");
    EXPECT_EQ(specs[0].args,
              (std::vector<std::string>{"-A", "-ww", "-o", "pid=", "-o", "ppid=", "-o", "sid=", "-o", "command="}));
    EXPECT_EQ(specs[1].args, (std::vector<std::string>{"-A", "-o", "pid=", "-o", "ppid="}));
    // Each read up to what 100,000 processes print.
    EXPECT_EQ(specs[0].output_max, 64'000'000u);
    EXPECT_EQ(specs[1].output_max, 2'400'000u);

    const auto failed = read_process_table(zelkor::testing::refusing_ps("/stand-in/ps"), ProbePrograms{kKillPath, "/stand-in/ps"});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), utils::display_command_error(zelkor::testing::ps_refused("/stand-in/ps")));

    // find_own_pid reads its table the same way: no ps program runs at all.
    TempDir dir;
    const OwnService svc{"/usr/local/sbin/svc", "/var/zelkor/svc.conf", dir.write("svc.pid", "2000000000\n")};
    runner.run = [](const utils::CommandSpec&) -> tl::expected<std::string, utils::CommandError> {
        return "2000000000     1 2000000000 /usr/local/sbin/svc -c /var/zelkor/svc.conf\n" + own_process_line();
    };
    EXPECT_EQ(find_own_pid(svc, zelkor::testing::listed_processes_live("/nonexistent/ps", "/nonexistent/kill"), runner),
              2000000000);
}

// A launcher that ran, or that was ended before it finished, may have left a master; one that
// could not run or that exited with an error left none.
TEST(LaunchMayHaveLeftMaster, WhateverEndedTheLauncherEarly) {
    using K = utils::CommandError::Kind;
    struct Case {
        const char* name;
        std::optional<K> error;
        std::int32_t code;
        bool may_have;
    };
    const Case cases[] = {
        {"ran to its end", std::nullopt, 0, true},
        {"could not run", K::Spawn, 0, false},
        {"exited with an error", K::NonZero, 1, false},
        {"killed by a signal", K::NonZero, -1, true},
        {"timed out", K::Timeout, 0, true},
        {"wrote past its bound", K::OutputLimit, 0, true},
    };
    for (const auto& c : cases) {
        tl::expected<std::string, utils::CommandError> launch;
        if (c.error) {
            utils::CommandError e;
            e.kind = *c.error;
            e.code = c.code;
            launch = tl::unexpected(e);
        }
        EXPECT_EQ(launch_may_have_left_master(launch), c.may_have) << c.name;
    }
}

// ps may end well and print what is no table: garbage, nothing, or only its first lines. Such a
// listing is not believed, as a ps that cannot run is not: the daemon's own process, and the ps
// that listed, are in every whole table. Nothing is known then: no process is found, none is
// taken for ended, and no pid file is removed.
TEST(OwnService, ATableThatLiesIsNoTable) {
    TempDir dir;
    const OwnService svc{"/usr/local/sbin/svc", "/var/zelkor/svc.conf", dir.write("svc.pid", "2000000000\n")};
    const std::string service = "2000000000     1 2000000000 /usr/local/sbin/svc -c /var/zelkor/svc.conf\n";
    const std::string ps = "/bin/ps -A -ww -o pid= -o ppid= -o sid= -o command= printed no whole process table: ";
    const std::string self = std::to_string(pid_as_listed());
    struct Case {
        const char* name;
        std::string listing;  // printed by a script standing in for ps
        std::string why;
    };
    const Case cases[] = {
        {"garbage", "### not a process table ###", "line 1 is not a process: \"### not a process table ###\""},
        {"nothing", "", "the daemon's own process (pid " + self + ") is not in it"},
        {"its first lines", "    1     0     1 /sbin/init", "the daemon's own process (pid " + self + ") is not in it"},
    };
    const std::string ps_script = dir.file("ps");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dir.script("ps", c.listing.empty() ? ":" : "printf '" + c.listing + "\\n'");
        utils::CommandRunner runner;
        runner.run = [&](const utils::CommandSpec& spec) -> tl::expected<std::string, utils::CommandError> {
            auto copy = spec;
            copy.program = ps_script;  // the host's own ps, lying
            return utils::run_command(copy);
        };
        const ProbePrograms programs{kKillPath, kPsPath};
        const auto table = read_process_table(runner, programs);
        ASSERT_FALSE(table);
        EXPECT_EQ(table.error(), ps + c.why);
        const auto found = find_own_pid(svc, programs, runner);
        ASSERT_FALSE(found) << "taken: " << found->value_or(0);
        EXPECT_EQ(found.error(), "cannot tell whether the daemon's " + svc.program + " on " + svc.config +
                                     " runs: the process table cannot be read: " + ps + c.why);
        EXPECT_FALSE(await_started(svc, programs, runner));
        EXPECT_FALSE(remove_stale_pid_file(svc, programs, runner));
        EXPECT_EQ(zelkor::testing::read_file(svc.pid_file), "2000000000\n");
    }

    // The first lines, the daemon's own among them: the ps that listed is missing all the same.
    dir.script("ps", std::string("echo \"$PPID 1 $PPID zelkor-test\""));
    const std::string listed = dir.script("ps-whole", zelkor::testing::kScriptListsItself);
    for (const auto& [script, whole] : {std::pair{ps_script, false}, std::pair{listed, true}}) {
        const auto table = read_process_table(utils::system_command_runner(), ProbePrograms{kKillPath, script});
        EXPECT_EQ(table.has_value(), whole) << script;
        if (!table) {
            EXPECT_TRUE(table.error().starts_with(script + " -A -ww -o pid= -o ppid= -o sid= -o command= printed no "
                                                           "whole process table: the ps the daemon ran for it is not "
                                                           "in it (pid "))
                << table.error();
        }
    }
}

// A listing whole in every other way that leaves out a process the kernel says lives (the one
// the pid file names, or the master a start gave when the pid file names none) is no table:
// nothing is found, none is taken for ended, and no pid file is removed. A listing that leaves out
// a pid that no longer lives is whole.
TEST(OwnService, ATableThatLeavesOutALiveProcessIsNoTable) {
    zelkor::testing::ProcessGroup master("exec sleep 600");
    ASSERT_GT(master.pid(), 0);
    const std::string pid = std::to_string(master.pid());
    TempDir dir;
    const OwnService svc{"/usr/local/sbin/svc", "/var/zelkor/svc.conf", dir.write("svc.pid", pid + "\n")};
    const std::string line = pid + " 1 " + pid + " " + svc.program + " -c " + svc.config + "\n";
    bool leave_out = true;
    utils::CommandRunner runner;
    runner.run = [&](const utils::CommandSpec&) -> tl::expected<std::string, utils::CommandError> {
        return (leave_out ? std::string() : line) + zelkor::testing::own_process_line();
    };
    const ProbePrograms programs{kKillPath, "/stand-in/ps"};
    const std::string why = "/stand-in/ps -A -ww -o pid= -o ppid= -o sid= -o command= printed no whole process "
                            "table: pid " + pid + " is not in it, though the kernel says it lives";
    const std::string unknown = "cannot tell whether the daemon's " + svc.program + " on " + svc.config +
                                " runs: the process table cannot be read: " + why;

    const auto table = read_process_table(runner, programs, ProcessColumns::WithCommands, {master.pid()});
    ASSERT_FALSE(table);
    EXPECT_EQ(table.error(), why);
    for (const auto& lookup : {find_own_pid, claim_own_pid}) {
        const auto found = lookup(svc, programs, runner);
        ASSERT_FALSE(found) << "taken: " << found->value_or(0);
        EXPECT_EQ(found.error(), unknown);
    }
    EXPECT_FALSE(remove_stale_pid_file(svc, programs, runner));
    EXPECT_EQ(zelkor::testing::read_file(svc.pid_file), pid + "\n");

    // Started by the daemon, the master is asked about even once its pid file is damaged.
    leave_out = false;
    ASSERT_EQ(await_started(svc, programs, runner), master.pid());
    dir.write("svc.pid", "12x\n");
    leave_out = true;
    const auto found = find_own_pid(svc, programs, runner);
    ASSERT_FALSE(found) << "taken: " << found->value_or(0);
    EXPECT_EQ(found.error(), unknown);

    // Left out once it has ended: the table is believed, and the pid file goes.
    dir.write("svc.pid", pid + "\n");
    ::kill(master.pid(), SIGKILL);
    while (master.running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(find_own_pid(svc, programs, runner), std::nullopt);
    EXPECT_TRUE(remove_stale_pid_file(svc, programs, runner));
    EXPECT_FALSE(std::filesystem::exists(svc.pid_file));
}

// A process on the daemon's file that the listing shows and that ends before it is looked at is
// no service, on any system: the table is listed again, and only what still lives is taken, named
// in the pid file or given as a start's master.
TEST(OwnService, AProcessThatEndsBetweenTheListingAndTheLookIsNoService) {
    TempDir dir;
    const OwnService svc{"/usr/local/sbin/svc", "/var/zelkor/svc.conf", dir.file("svc.pid")};
    const auto line = [&](std::int32_t pid) {
        return fmt::format("{} 1 {} {} -c {}\n", pid, pid, svc.program, svc.config);
    };
    std::set<std::int32_t> living;
    std::set<std::int32_t> ending;  // end once a listing has shown them
    int looks = 0;
    utils::CommandRunner runner;
    runner.run = [&](const utils::CommandSpec&) -> tl::expected<std::string, utils::CommandError> {
        ++looks;
        std::string listing = own_process_line();
        for (const auto pid : living) listing += line(pid);
        for (const auto pid : std::exchange(ending, {})) living.erase(pid);
        return listing;
    };
    ProbePrograms programs{kKillPath, "/stand-in/ps"};
    programs.alive = [&](std::int32_t pid) { return living.contains(pid); };
    struct Case {
        const char* name;
        std::set<std::int32_t> living;
        std::set<std::int32_t> ending;
        std::optional<std::int32_t> found;
    };
    const Case cases[] = {
        {"the master ends", {2000000000}, {2000000000}, std::nullopt},
        {"one ends, another lives", {2000000000, 2000000001}, {2000000000}, 2000000001},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        using Lookup = OwnPid (*)(const OwnService&, const ProbePrograms&, const utils::CommandRunner&);
        const Lookup started = [](const OwnService& s, const ProbePrograms& p, const utils::CommandRunner& r) {
            return await_started(s, p, r);
        };
        for (const Lookup lookup : {Lookup{find_own_pid}, Lookup{claim_own_pid}, started}) {
            // A start's master is the one that wrote the pid file: the one that lives never did.
            if (lookup == started && c.found) continue;
            dir.write("svc.pid", "2000000000\n");
            living = c.living;
            ending = c.ending;
            looks = 0;
            const auto found = lookup(svc, programs, runner);
            ASSERT_TRUE(found) << found.error();
            EXPECT_EQ(*found, c.found);
            EXPECT_EQ(looks, 2) << "looked again";
            if (!c.found) {
                EXPECT_EQ(zelkor::testing::read_file(svc.pid_file), "2000000000\n") << "nothing written";
            }
        }
    }
}

// What a start created, for its put-back: the master that wrote the pid file; when no pid file
// tells, any master that did not run before the launcher (all, when that listing could not be
// read); nothing when the launcher left no master.
TEST(StartedMaster, TellsWhatTheStartCreated) {
    utils::CommandRunner listing;
    listing.run = [](const utils::CommandSpec&) -> tl::expected<std::string, utils::CommandError> {
        return "4242 1\n" + own_process_line(ProcessColumns::IdsOnly);
    };
    const ProbePrograms programs{kKillPath, "/stand-in/ps"};
    const tl::expected<std::string, utils::CommandError> ran = std::string();
    const tl::expected<std::string, utils::CommandError> refused =
        tl::unexpected(utils::CommandError{utils::CommandError::Kind::NonZero, "svc", "", 0, 0, 1, "bind"});
    const tl::expected<std::string, utils::CommandError> killed =
        tl::unexpected(utils::CommandError{utils::CommandError::Kind::NonZero, "svc", "", 0, 0, -1, ""});
    const auto started = [&](const utils::CommandRunner& runner, const tl::expected<std::string, utils::CommandError>& launch,
                             std::optional<std::int32_t> wrote) {
        auto s = StartedMaster::before_launch(runner, programs);
        s.launched(launch);
        if (wrote) s.wrote_pid_file(*wrote);
        return s;
    };
    struct Case {
        const char* name;
        StartedMaster started;
        bool created_4242;  // the master listed before the launcher
        bool created_4300;  // another
    };
    const Case cases[] = {
        {"nothing started", StartedMaster(), false, false},
        {"launcher refused", started(listing, refused, std::nullopt), false, false},
        {"master 4300 wrote the pid file", started(listing, ran, 4300), false, true},
        {"no pid file told, the launcher ran", started(listing, ran, std::nullopt), false, true},
        {"no pid file told, the launcher killed", started(listing, killed, std::nullopt), false, true},
        {"nothing listed before the launcher", started(zelkor::testing::refusing_ps("/stand-in/ps"), ran, std::nullopt),
         true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.started.created(4242), c.created_4242);
        EXPECT_EQ(c.started.created(4300), c.created_4300);
    }
}

using Group = zelkor::testing::ProcessGroup;

std::string cmdline_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (auto& c : text) c = c == '\0' ? ' ' : c;
    return text;
}

// Waits until `n` processes among `pid` and its children have a command line that starts with
// `start`.
bool wait_for_processes(pid_t pid, const std::string& start, std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        std::size_t found = cmdline_of(pid).starts_with(start) ? 1 : 0;
        std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
        for (pid_t child; children >> child;) found += cmdline_of(child).starts_with(start) ? 1 : 0;
        if (found >= n) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Real processes and the real ps: the daemon's own service is the one whose command line names
// its program and its file; the pid file only points the way.
class FindOwnPid : public ::testing::Test {
protected:
    // A service "program" running on `config`, with a worker (a forked subshell, the same command
    // line) when `worker`.
    std::string service_script(const std::string& config, bool worker = false) const {
        const std::string body = worker ? "(sleep 600; :); :" : "sleep 600; :";
        return "exec -a " + svc.program + " /bin/bash -c '" + body + "' -f " + config;
    }
    // How the command line of such a process starts.
    std::string service_start() const { return svc.program + " -c "; }
    void pid_file(const std::string& text) const { dir.write("svc.pid", text); }
    std::string pid_file() const { return zelkor::testing::read_file(svc.pid_file); }

    TempDir dir;
    OwnService svc{dir.file("svc"), dir.file("svc.conf"), dir.file("svc.pid")};
};

TEST_F(FindOwnPid, PidFileOfTheDaemonsOwnProcessIsTaken) {
    Group own(service_script(svc.config, true));
    ASSERT_TRUE(wait_for_processes(own.pid(), service_start(), 2));
    pid_file(std::to_string(own.pid()) + "\n");
    LogCapture logs;
    EXPECT_EQ(find_own_pid(svc), own.pid());
    EXPECT_EQ(pid_file(), std::to_string(own.pid()) + "\n");
    EXPECT_TRUE(logs.events().empty());
}

TEST_F(FindOwnPid, FoundByCommandLineWhenThePidFileDoesNotNameIt) {
    Group own(service_script(svc.config, true));  // a master and its worker
    Group other("exec sleep 600");
    Group staged(service_script(svc.config + ".tmp"));
    ASSERT_TRUE(wait_for_processes(own.pid(), service_start(), 2));
    ASSERT_TRUE(wait_for_processes(other.pid(), "sleep 600", 1));
    ASSERT_TRUE(wait_for_processes(staged.pid(), service_start(), 1));
    const std::string own_pid = std::to_string(own.pid());
    const std::string other_pid = std::to_string(other.pid());
    const std::string found = "The daemon's " + svc.program + " runs as pid " + own_pid + ", which pid file " +
                              svc.pid_file + " did not name: pid file written anew";
    struct Case {
        const char* name;
        std::optional<std::string> content;
        std::vector<std::string> logged;
    };
    const Case cases[] = {
        {"another live process",
         other_pid + "\n",
         {"Pid file " + svc.pid_file + " names pid " + other_pid + ", which is not the daemon's " + svc.program +
              " on " + svc.config + " (sleep 600): left alone",
          found}},
        {"a process gone", std::to_string(reaped_pid()), {found}},
        {"damaged", "12x\n", {found}},
        {"empty", "", {found}},
        {"none", std::nullopt, {found}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(svc.pid_file);
        if (c.content) pid_file(*c.content);
        // The lookup alone (a query's) changes nothing; a caller about to signal has the pid file
        // name the process found.
        EXPECT_EQ(find_own_pid(svc), own.pid());
        EXPECT_EQ(std::filesystem::exists(svc.pid_file), c.content.has_value());
        if (c.content) {
            EXPECT_EQ(pid_file(), *c.content);
        }
        LogCapture logs;
        EXPECT_EQ(claim_own_pid(svc), own.pid());
        EXPECT_EQ(pid_file(), own_pid + "\n");
        std::vector<std::string> texts;
        for (const auto& e : logs.events()) {
            EXPECT_EQ(e.target, "zelkor_edge_daemon::service");
            EXPECT_EQ(e.level, spdlog::level::warn);
            texts.push_back(e.text);
        }
        EXPECT_EQ(texts, c.logged);
    }
    EXPECT_EQ(::kill(other.pid(), 0), 0) << "never signalled";
}

TEST_F(FindOwnPid, ProcessOfNoOwnServiceIsLeftAlone) {
    Group other(service_script(dir.file("operator.conf")));
    ASSERT_TRUE(wait_for_processes(other.pid(), service_start(), 1));
    const std::string other_pid = std::to_string(other.pid());
    pid_file(other_pid + "\n");
    LogCapture logs;
    EXPECT_EQ(find_own_pid(svc), std::nullopt);
    EXPECT_EQ(pid_file(), other_pid + "\n") << "the pid file stays as it was";
    ASSERT_EQ(logs.events().size(), 1u);
    EXPECT_EQ(logs.events()[0].text, "Pid file " + svc.pid_file + " names pid " + other_pid +
                                          ", which is not the daemon's " + svc.program + " on " + svc.config + " (" +
                                          cmdline_of(other.pid()).substr(0, cmdline_of(other.pid()).size() - 1) +
                                          "): left alone");
}

TEST_F(FindOwnPid, ProcessOfAnotherMountNamespaceIsNotOurs) {
    if (::geteuid() != 0 || ::access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "needs root and unshare";
    // The same program on a file of the same path, seen from another namespace (a container):
    // another file.
    Group elsewhere("exec /usr/bin/unshare -m /bin/bash -c \"" + service_script(svc.config) + "\"");
    ASSERT_TRUE(wait_for_processes(elsewhere.pid(), service_start(), 1));
    EXPECT_EQ(find_own_pid(svc), std::nullopt);
    pid_file(std::to_string(elsewhere.pid()));
    EXPECT_EQ(find_own_pid(svc), std::nullopt);
    // Its pid, taken again after the daemon's service died, in the daemon's pid file: that process
    // never wrote the file (it sees another one at the path), so the file is stale and goes, and
    // the service can start again; the process itself is never signalled.
    EXPECT_TRUE(remove_stale_pid_file(svc, {}, utils::system_command_runner()));
    EXPECT_FALSE(std::filesystem::exists(svc.pid_file));
    EXPECT_TRUE(elsewhere.running());
}

// A master re-executing itself for a reload shows no command line for a moment ("[svc]"): while
// its worker runs on the daemon's file it stays the service, and the worker is never taken for it.
TEST_F(FindOwnPid, MasterBetweenTwoCommandLinesIsStillTheService) {
    const std::string worker = "2000000001 2000000000 2000000000 " + svc.program + " -f " + svc.config;
    struct Listing {
        const char* name;
        std::string text;
    };
    const Listing listings[] = {
        {"master re-executing", "2000000000 1 2000000000 [svc]\n" + worker},
        {"master on a shim", "2000000000 1 2000000000 " + svc.program + " -W\n" + worker},
    };
    for (const auto& [name, listing] : listings) {
        SCOPED_TRACE(name);
        const std::string ps =
            dir.script("ps-listing", "printf '%s\\n' '" + listing + "'; " + zelkor::testing::kScriptListsItself);
        pid_file("2000000000\n");
        LogCapture logs;
        EXPECT_EQ(find_own_pid(svc, zelkor::testing::listed_processes_live(ps)), 2000000000);
        EXPECT_EQ(pid_file(), "2000000000\n");
        EXPECT_TRUE(logs.events().empty());
    }
    // Its pid file caught half rewritten: the master is found all the same, never its worker.
    const std::string ps = dir.script("ps-listing", "printf '%s\\n' '2000000000 1 2000000000 [svc]\n" + worker + "'; " +
                                                        zelkor::testing::kScriptListsItself);
    pid_file("");
    EXPECT_EQ(claim_own_pid(svc, zelkor::testing::listed_processes_live(ps)), 2000000000);
    EXPECT_EQ(pid_file(), "2000000000\n");
}

// A launcher still daemonising runs on the daemon's file too, and heads the service's processes
// until it ends. nginx's master leaves the launcher's session and takes a title of its own, its
// workers naming no file; haproxy's master keeps the command line and so do its workers. The
// launcher is never taken: once the master wrote the pid file it is the service, until then
// nothing is known, and nothing is written either.
TEST_F(FindOwnPid, LauncherStillDaemonisingIsNeverTheService) {
    // The launcher runs in the session of whoever started it (77); the master leads its own.
    const std::string launcher = "2000000000 1 77 " + svc.program + " -c " + svc.config + "\n";
    const std::string nginx_master = "2000000001 2000000000 2000000001 nginx: master process " + svc.program + " -c " +
                                     svc.config + "\n2000000002 2000000001 2000000001 nginx: worker process\n";
    const std::string haproxy_master = "2000000001 2000000000 2000000001 " + svc.program + " -W -D -f " + svc.config +
                                       "\n2000000002 2000000001 2000000001 " + svc.program + " -W -D -f " +
                                       svc.config + "\n";
    // The master may be listed before it has left the launcher's session: its workers tell it.
    const std::string master_in_launchers_session = "2000000001 2000000000 77 " + svc.program + " -W -D -f " +
                                                    svc.config + "\n2000000002 2000000001 77 " + svc.program +
                                                    " -W -D -f " + svc.config + "\n";
    const struct {
        const char* name;
        std::string listing;
    } shapes[] = {
        {"nginx", launcher + nginx_master},
        {"haproxy", launcher + haproxy_master},
        {"haproxy, master not yet in a session of its own", launcher + master_in_launchers_session},
        {"launcher ending", "2000000000 1 77 [svc]\n" + haproxy_master},
    };
    const struct {
        const char* name;
        std::optional<std::string> content;
        bool found;
    } pid_files[] = {
        {"none yet", std::nullopt, false},
        {"emptied by the launcher", "", false},
        {"naming the launcher", "2000000000\n", false},
        {"written by the master", "2000000001\n", true},
    };
    std::string listing;
    utils::CommandRunner runner;
    runner.run = [&](const utils::CommandSpec&) -> tl::expected<std::string, utils::CommandError> {
        return listing + own_process_line();
    };
    const std::string starting = "cannot tell which process is the daemon's " + svc.program + " on " + svc.config +
                                 ": pid 2000000000 (";
    for (const auto& shape : shapes) {
        for (const auto& pid_file_case : pid_files) {
            SCOPED_TRACE(std::string(shape.name) + ", pid file " + pid_file_case.name);
            listing = shape.listing;
            std::filesystem::remove(svc.pid_file);
            if (pid_file_case.content) pid_file(*pid_file_case.content);
            LogCapture logs;
            for (const auto& lookup : {find_own_pid, claim_own_pid}) {
                const auto found = lookup(svc, zelkor::testing::listed_processes_live(), runner);
                if (pid_file_case.found) {
                    EXPECT_EQ(found, 2000000001);
                } else {
                    ASSERT_FALSE(found) << "taken: " << found->value_or(0);
                    EXPECT_TRUE(found.error().starts_with(starting)) << found.error();
                    EXPECT_TRUE(found.error().ends_with(") is still starting it, and pid file " + svc.pid_file +
                                                       " names none of its processes"))
                        << found.error();
                }
                EXPECT_EQ(std::filesystem::exists(svc.pid_file), pid_file_case.content.has_value());
                if (pid_file_case.content) {
                    EXPECT_EQ(pid_file(), *pid_file_case.content);
                }
            }
            EXPECT_TRUE(logs.events().empty());
        }
    }
}

// A start the daemon runs is its own command until the program has daemonised and ended: a look
// from another thread meanwhile (a query, another operation) finds the launcher on the daemon's
// file, alone, before it has forked anything. It is not taken for the service.
TEST_F(FindOwnPid, StartStillUnderWayIsNoService) {
    const std::string release = dir.file("release");
    std::optional<tl::expected<std::string, utils::CommandError>> started;
    std::thread start([&] {
        started = utils::run_command({"/bin/bash",
                                      {"-c", "exec -a " + svc.program + " /bin/bash -c 'until [ -e " + release +
                                                 " ]; do sleep 0.01; done' -f " + svc.config}});
    });
    OwnPid found = std::nullopt;
    for (int i = 0; i < 3000 && found && !*found; ++i) {
        found = find_own_pid(svc);
        if (found && !*found) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    dir.write("release", "");
    start.join();
    ASSERT_FALSE(found) << "taken: " << found->value_or(0);
    EXPECT_TRUE(found.error().starts_with("cannot tell which process is the daemon's " + svc.program + " on " +
                                          svc.config + ": pid "))
        << found.error();
    ASSERT_TRUE(started && *started);
}

// Right after the daemon started the service, the service is the process that wrote the pid
// file: a launcher still listed, or a master found by its command line before its pid file is
// written, is waited past; a service that ended at once is none; a pid file that never names
// one of its processes, or a table that cannot be read, leaves it unknown.
TEST_F(FindOwnPid, AStartedServiceIsTheProcessThatWroteItsPidFile) {
    const std::string launcher = "2000000000 1 77 " + svc.program + " -f " + svc.config + "\n";
    const std::string master = "2000000001 1 2000000001 " + svc.program + " -f " + svc.config + "\n";
    const std::string under_launcher = "2000000001 2000000000 2000000001 " + svc.program + " -f " + svc.config + "\n";
    const std::string worker = "2000000002 2000000001 2000000001 " + svc.program + " -f " + svc.config + "\n";
    const std::string never = "the daemon's " + svc.program + " on " + svc.config + " was started, but pid file " +
                              svc.pid_file + " named none of its processes within 0.2s";
    struct Case {
        const char* name;
        std::vector<std::string> listings;  // one a look, the last one for every later look
        bool written;                       // the master writes the pid file during the third look
        std::variant<std::optional<std::int32_t>, std::string> want;
        std::size_t looks;  // at least
    };
    const Case cases[] = {
        {"launcher outlives the first looks", {launcher + under_launcher, launcher + under_launcher + worker,
                                               master + worker}, true, 2000000001, 3},
        {"master before its pid file", {master, master + worker}, true, 2000000001, 3},
        {"ended at once", {"1 0 1 /sbin/init\n"}, false, std::nullopt, 1},
        {"never named", {launcher + under_launcher + worker}, false, never, 2},
        {"named by command line alone", {master + worker}, false, never, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(svc.pid_file);
        std::size_t looks = 0;
        std::vector<ProcessEntry> shown;  // what lives: what the last listing showed
        utils::CommandRunner runner;
        runner.run = [&](const utils::CommandSpec&) -> tl::expected<std::string, utils::CommandError> {
            const auto& listing = c.listings[std::min(looks, c.listings.size() - 1)];
            if (++looks == 3 && c.written) pid_file("2000000001\n");
            shown = *parse_process_list(listing);
            return listing + own_process_line();
        };
        ProbePrograms programs;
        programs.alive = [&](std::int32_t pid) {
            return std::any_of(shown.begin(), shown.end(), [&](const ProcessEntry& e) { return e.pid == pid; });
        };
        LogCapture logs;
        const auto found = await_started(svc, programs, runner, std::chrono::milliseconds(200));
        if (const auto* pid = std::get_if<std::optional<std::int32_t>>(&c.want)) {
            ASSERT_TRUE(found) << found.error();
            EXPECT_EQ(*found, *pid);
        } else {
            ASSERT_FALSE(found);
            EXPECT_EQ(found.error(), std::get<std::string>(c.want));
        }
        EXPECT_GE(looks, c.looks);
        EXPECT_EQ(std::filesystem::exists(svc.pid_file), c.written) << "the pid file is the service's to write";
        EXPECT_TRUE(logs.events().empty());
    }

    const auto unknown = await_started(svc, ProbePrograms{}, zelkor::testing::refusing_ps(kPsPath));
    ASSERT_FALSE(unknown);
    EXPECT_TRUE(unknown.error().starts_with("cannot tell whether the daemon's " + svc.program + " on " + svc.config +
                                            " runs: the process table cannot be read: "))
        << unknown.error();
}

// Without the process table nothing tells whose process the pid file names: the lookup says so,
// whatever the other probes would take on trust, and nothing is written.
TEST_F(FindOwnPid, WithoutAListingNothingIsKnown) {
    Group sleeper("exec sleep 600");
    ASSERT_TRUE(wait_for_processes(sleeper.pid(), "sleep 600", 1));
    const std::string named = std::to_string(sleeper.pid()) + "\n";
    pid_file(named);
    const auto refusing = zelkor::testing::refusing_ps("/nonexistent/ps");
    const ProbePrograms unrunnable{kKillPath, "/nonexistent/ps"};
    for (const auto& lookup : {find_own_pid, claim_own_pid}) {
        const auto found = lookup(svc, unrunnable, refusing);
        ASSERT_FALSE(found);
        EXPECT_TRUE(found.error().starts_with("cannot tell whether the daemon's " + svc.program + " on " + svc.config +
                                              " runs: the process table cannot be read: "))
            << found.error();
        EXPECT_EQ(pid_file(), named);
    }
    EXPECT_TRUE(sleeper.running());
}

#ifdef __linux__
// What /proc shows of a process: its mount namespace (none: its entry has none) and its status
// file, in a /proc of the test's own (ProbePrograms::proc).
struct ProcEntry {
    std::optional<std::string> view;
    char state = 'S';
    std::int32_t tgid = 0;  // its thread group; 0: its own
};

void write_proc_entry(const TempDir& dir, std::int32_t pid, const std::optional<ProcEntry>& entry) {
    const std::string at = dir.file("proc/" + std::to_string(pid));
    std::filesystem::remove_all(at);
    if (!entry) return;
    std::filesystem::create_directories(at + "/ns");
    if (entry->view) std::filesystem::create_symlink(*entry->view, at + "/ns/mnt");
    dir.write("proc/" + std::to_string(pid) + "/status",
              fmt::format("Name:\tsvc\nUmask:\t0022\nState:\t{} (x)\nTgid:\t{}\nNgid:\t0\nPid:\t{}\nPPid:\t1\n",
                          entry->state, entry->tgid != 0 ? entry->tgid : pid, pid));
}

// Only a process known to see the daemon's files, and still a live process when it is looked at,
// is the daemon's. One of another namespace is another host's; one that ended since the listing
// (gone, a zombie, its pid now a thread of another process) is none, and the table is listed
// again; one whose namespace cannot be read is not taken, and the lookup says what it cannot tell.
TEST_F(FindOwnPid, OnlyALiveProcessSeenInTheDaemonsViewIsTaken) {
    const std::string proc = dir.file("proc");
    std::filesystem::create_directories(proc + "/self/ns");
    std::filesystem::create_symlink("mnt:[1]", proc + "/self/ns/mnt");
    const std::string line = "2000000000 1 2000000000 " + svc.program + " -c " + svc.config + "\n";
    int looks = 0;
    bool once = false;  // the process is listed at the first look only
    utils::CommandRunner runner;
    runner.run = [&](const utils::CommandSpec&) -> tl::expected<std::string, utils::CommandError> {
        ++looks;
        return (once && looks > 1 ? std::string() : line) + own_process_line();
    };
    pid_file("2000000000\n");
    const ProbePrograms programs{kKillPath, kPsPath, proc};
    struct Case {
        const char* name;
        std::optional<ProcEntry> entry;  // at every look
        bool once;
        std::optional<std::int32_t> found;
        int looks;
    };
    const Case cases[] = {
        {"the daemon's view", ProcEntry{"mnt:[1]"}, false, 2000000000, 1},
        {"another view", ProcEntry{"mnt:[2]"}, false, std::nullopt, 1},
        {"ended since the listing", std::nullopt, true, std::nullopt, 2},
        {"ended, not reaped yet", ProcEntry{std::nullopt, 'Z'}, true, std::nullopt, 2},
        {"ended, its namespace read just before", ProcEntry{"mnt:[1]", 'Z'}, true, std::nullopt, 2},
        {"its pid now a thread of another process", ProcEntry{"mnt:[1]", 'S', 1234}, true, std::nullopt, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_proc_entry(dir, 2000000000, c.entry);
        looks = 0;
        once = c.once;
        for (const auto& lookup : {find_own_pid, claim_own_pid}) {
            looks = 0;
            const auto found = lookup(svc, programs, runner);
            ASSERT_TRUE(found) << found.error();
            EXPECT_EQ(*found, c.found);
            EXPECT_EQ(looks, c.looks);
            EXPECT_EQ(pid_file(), "2000000000\n") << "nothing is written for a process that ended";
        }
    }

    // Listed at every look, and ended at every one: nothing is known.
    once = false;
    write_proc_entry(dir, 2000000000, std::nullopt);
    looks = 0;
    const auto ending = find_own_pid(svc, programs, runner);
    ASSERT_FALSE(ending) << "taken: " << ending->value_or(0);
    EXPECT_EQ(ending.error(), "cannot tell whether the daemon's " + svc.program + " on " + svc.config +
                                  " runs: a process on its file ended between the listing and the look at it, 3 "
                                  "times in a row (pid 2000000000 the last)");
    EXPECT_EQ(looks, 3);

    write_proc_entry(dir, 2000000000, ProcEntry{});
    const auto unplaced = find_own_pid(svc, programs, runner);
    ASSERT_FALSE(unplaced);
    EXPECT_EQ(unplaced.error(), "cannot tell whether pid 2000000000 (" + svc.program + " -c " + svc.config +
                                    ") is the daemon's " + svc.program + ": its view of the files cannot be read");
    EXPECT_EQ(pid_file(), "2000000000\n");
    // A status file whose read fails (as for a process that ends while it is read) tells nothing
    // either, and is no exception.
    std::filesystem::remove(proc + "/2000000000/status");
    std::filesystem::create_directories(proc + "/2000000000/status");
    const auto unread = find_own_pid(svc, programs, runner);
    ASSERT_FALSE(unread);
    EXPECT_EQ(unread.error(), unplaced.error());
}

// A pid file may name a pid that is now a thread of another process: the kernel says it lives,
// but ps lists processes only. A table that leaves it out is whole, and the service is looked
// for by its command line.
TEST_F(FindOwnPid, PidFileNamingAThreadLeavesTheTableWhole) {
    std::atomic<pid_t> tid = 0;
    std::atomic<bool> done = false;
    std::thread thread([&] {
        tid = static_cast<pid_t>(::syscall(SYS_gettid));
        while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    while (tid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    pid_file(std::to_string(tid) + "\n");
    ASSERT_TRUE(kernel_says_alive(tid));
    utils::CommandRunner runner;
    runner.run = [&](const utils::CommandSpec&) -> tl::expected<std::string, utils::CommandError> {
        return own_process_line();
    };
    const auto table = read_process_table(runner, ProbePrograms{kKillPath, "/stand-in/ps"},
                                          ProcessColumns::WithCommands, {tid});
    EXPECT_TRUE(table) << table.error();
    const auto found = find_own_pid(svc, ProbePrograms{kKillPath, "/stand-in/ps"}, runner);
    EXPECT_TRUE(found) << found.error();
    EXPECT_EQ(found.value_or(0), std::nullopt);
    done = true;
    thread.join();
}
#endif

}  // namespace
}  // namespace zelkor::service
