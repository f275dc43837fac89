#include "utils/command.hpp"

#include <fcntl.h>
#include <pthread.h>
#if defined(__linux__)
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../support/build_paths.hpp"
#include "../support/temp_dir.hpp"
#include "utils/deadline.hpp"
#include "utils/secret_text.hpp"
#include "utils/utf8.hpp"

namespace zelkor::utils {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

CommandSpec sh(std::string script, std::chrono::nanoseconds timeout = 20s) {
    return CommandSpec{"/bin/sh", {"-c", std::move(script)}, timeout};
}

// True when this process has no child left, reaped or not.
bool no_children_left() {
    errno = 0;
    return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

TEST(RunCommandOutput, ReportsCodeAndBothStreams) {
    struct Case {
        const char* script;
        std::int32_t code;
        const char* out;
        const char* err;
    };
    const Case cases[] = {
        {"exit 0", 0, "", ""},
        {"echo out; exit 1", 1, "out\n", ""},
        {"echo err >&2; exit 3", 3, "", "err\n"},
        {"printf a; printf ' b ' >&2; exit 255", 255, "a", " b "},
        {"kill -9 $$", -1, "", ""},
        {"echo partial; kill -TERM $$", -1, "partial\n", ""},
    };
    for (const auto& c : cases) {
        const auto r = run_command_output(sh(c.script));
        ASSERT_TRUE(r.has_value()) << c.script << ": " << display_command_error(r.error());
        EXPECT_EQ(r->code, c.code) << c.script;
        EXPECT_EQ(r->stdout_text, c.out) << c.script;
        EXPECT_EQ(r->stderr_text, c.err) << c.script;
    }
}

TEST(RunCommand, GivesStdoutOnlyOnSuccess) {
    const auto ok = run_command(sh("echo ' out '; echo noise >&2"));
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(*ok, " out \n");

    const auto failed = run_command(sh("echo out; echo err >&2; exit 3"));
    ASSERT_FALSE(failed.has_value());
    const CommandError& e = failed.error();
    EXPECT_EQ(e.kind, CommandError::Kind::NonZero);
    EXPECT_EQ(e.code, 3);
    EXPECT_EQ(e.stderr_text, "err\n");
    EXPECT_EQ(display_command_error(e), "/bin/sh -c echo out; echo err >&2; exit 3 failed (code 3): err\n");
    EXPECT_EQ(command_error_summary(e), "failed (code 3): err");

    const auto killed = run_command(sh("kill -9 $$"));
    ASSERT_FALSE(killed.has_value());
    EXPECT_EQ(killed.error().kind, CommandError::Kind::NonZero);
    EXPECT_EQ(killed.error().code, -1);
}

TEST(RunCommandOutput, TimeoutKillsAndReapsChild) {
    struct Case {
        std::chrono::nanoseconds timeout;
        const char* text;
    };
    const Case cases[] = {
        {300ms, "Command /bin/sleep 30 timed out after 0s"},
        {1s, "Command /bin/sleep 30 timed out after 1s"},
        {1500ms, "Command /bin/sleep 30 timed out after 1s"},
    };
    for (const auto& c : cases) {
        const auto r = run_command_output(CommandSpec{"/bin/sleep", {"30"}, c.timeout});
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, CommandError::Kind::Timeout);
        EXPECT_EQ(display_command_error(r.error()), c.text);
        EXPECT_TRUE(no_children_left());
    }
    // run_command passes the time-out on unchanged.
    const auto r = run_command(CommandSpec{"/bin/sleep", {"30"}, 200ms});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, CommandError::Kind::Timeout);
    EXPECT_TRUE(no_children_left());
}

TEST(RunCommandOutput, UnstartableProgramIsSpawnError) {
    testing::TempDir dir;
    const std::string not_executable = dir.write("plain", "#!/bin/sh\necho hi\n", 0644);
    struct Case {
        std::string program;
        int err;
    };
    const Case cases[] = {
        {"/nonexistent/prog", ENOENT},
        {not_executable, EACCES},
        {dir.path(), EACCES},
    };
    for (const auto& c : cases) {
        const CommandSpec spec{c.program, {"a", "b"}, 5s};
        for (const auto& r : {run_command_output(spec).map([](auto&&) { return 0; }),
                              run_command(spec).map([](auto&&) { return 0; })}) {
            ASSERT_FALSE(r.has_value()) << c.program;
            EXPECT_EQ(r.error().kind, CommandError::Kind::Spawn) << c.program;
            EXPECT_EQ(r.error().source_errno, c.err) << c.program;
            EXPECT_EQ(display_command_error(r.error()),
                      "Failed to execute " + c.program + " a b: " + errno_text(c.err));
        }
    }
    EXPECT_TRUE(no_children_left());
}

TEST(RunCommandOutput, InvalidUtf8IsReplaced) {
    const auto r = run_command_output(sh(R"(printf '\377ok\300'; printf '\355\240\200' >&2)"));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->stdout_text, "\xEF\xBF\xBDok\xEF\xBF\xBD");
    EXPECT_EQ(r->stderr_text, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

// A listing read piece by piece gives what the whole text would, a sequence cut between two
// reads included, and the runner keeps none of it.
TEST(RunCommandOutput, AStreamedOutputIsTheWholeTextPieceByPiece) {
    const char* scripts[] = {
        R"(printf 'a\303'; sleep 0.2; printf '\251b\n\377'; sleep 0.2; printf '\342\202'; sleep 0.2; printf 'x')",
        R"x(yes "$(printf 'a\303\251\377\342\202\254')" | head -c 3000001)x",
        "printf ''",
        R"(printf '\360\237\230')",
    };
    for (const char* script : scripts) {
        SCOPED_TRACE(script);
        CommandSpec spec = sh(script);
        spec.output_max = std::size_t{4} << 20;
        const auto whole = run_command(spec);
        ASSERT_TRUE(whole.has_value()) << display_command_error(whole.error());
        std::string pieces;
        std::size_t count = 0;
        spec.stdout_sink = [&](std::string_view piece) {
            EXPECT_FALSE(piece.empty());
            pieces.append(piece);
            ++count;
        };
        const auto streamed = run_command_output(spec);
        ASSERT_TRUE(streamed.has_value()) << display_command_error(streamed.error());
        EXPECT_EQ(streamed->stdout_text, "");
        EXPECT_EQ(pieces, *whole);
        if (whole->size() > 1'000'000) {
            EXPECT_GT(count, 1u);
        }
    }
}

TEST(OutputItems, CutsPiecesIntoWholeItems) {
    struct Case {
        std::vector<std::string> pieces;
        const char* ends;
        bool skip_empty;
        std::vector<std::string> items;
    };
    const Case cases[] = {
        {{"ab\ncd", "e\n", "\nf"}, "\n", false, {"ab", "cde", "", "f"}},
        {{"lo0 em0", "  em", "1\n"}, " \n", true, {"lo0", "em0", "em1"}},
        {{"a\tb\xff c\n\xe9"}, " \t\n", true, {"a", "b\xff", "c", "\xe9"}},
        {{"", "x"}, "\n", false, {"x"}},
        {{"a\n\n"}, "\n", false, {"a", ""}},
        {{}, "\n", false, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> items;
        OutputItems cut(c.ends, [&](std::string_view item) { items.emplace_back(item); }, c.skip_empty);
        const OutputSink sink = cut.sink();
        for (const auto& piece : c.pieces) sink(piece);
        cut.finish();
        EXPECT_EQ(items, c.items) << ::testing::PrintToString(c.pieces);
    }
}

TEST(RunCommandOutput, ArgumentsArriveUnchanged) {
    const std::vector<std::string> args = {"a b", "$(id)", "\"q\" 'r'", ";|&>x", "*", "", "\\n", "-x"};
    CommandSpec spec{"/usr/bin/printf", {"[%s]"}, 5s};
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    const auto r = run_command(spec);
    ASSERT_TRUE(r.has_value()) << display_command_error(r.error());
    EXPECT_EQ(*r, "[a b][$(id)][\"q\" 'r'][;|&>x][*][][\\n][-x]");
}

TEST(RunCommandOutput, LargeOutputOnBothStreamsIsDrained) {
    // Far beyond a pipe's buffer on both streams, stderr written first.
    CommandSpec spec = sh("head -c 500000 /dev/zero | tr '\\000' e >&2; head -c 700000 /dev/zero | tr '\\000' o");
    spec.output_max = 1200000;
    const auto r = run_command_output(spec);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->code, 0);
    EXPECT_EQ(r->stdout_text, std::string(700000, 'o'));
    EXPECT_EQ(r->stderr_text, std::string(500000, 'e'));
}

// What a program writes is read up to the command's bound, on both streams together: one byte
// more ends the command and its process group, reaped, whether it would have stopped or not.
TEST(RunCommandOutput, OutputPastItsBoundEndsTheCommand) {
    constexpr std::size_t kBound = 100000;
    struct Case {
        const char* name;
        const char* script;
        bool within;
        std::size_t out;
        std::size_t err;
    };
    const Case cases[] = {
        {"the bound on standard output", "head -c 100000 /dev/zero", true, 100000, 0},
        {"one byte more", "head -c 100001 /dev/zero", false, 0, 0},
        {"the bound on both streams", "head -c 60000 /dev/zero; head -c 40000 /dev/zero >&2", true, 60000, 40000},
        {"one byte more on standard error", "head -c 60000 /dev/zero; head -c 40001 /dev/zero >&2", false, 0, 0},
        {"printing without end", "while :; do echo 0123456789abcdef; done", false, 0, 0},
        {"printing without end on both streams", "while :; do echo out; echo err >&2; done", false, 0, 0},
        {"a grandchild printing on once the command has exited", "(while :; do echo 0123456789abcdef; done) & exit 0",
         false, 0, 0},
    };
    for (const auto& c : cases) {
        CommandSpec spec = sh(c.script, 60s);
        spec.output_max = kBound;
        const auto r = run_command_output(spec);
        EXPECT_TRUE(no_children_left()) << c.name;
        if (c.within) {
            ASSERT_TRUE(r.has_value()) << c.name << ": " << display_command_error(r.error());
            EXPECT_EQ(r->stdout_text.size(), c.out) << c.name;
            EXPECT_EQ(r->stderr_text.size(), c.err) << c.name;
            continue;
        }
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().kind, CommandError::Kind::OutputLimit) << c.name;
        EXPECT_EQ(display_command_error(r.error()),
                  std::string("Command /bin/sh -c ") + c.script + " wrote more than 100000 bytes of output")
            << c.name;
    }
    // run_command passes the error on unchanged.
    CommandSpec endless = sh("while :; do echo 0123456789abcdef; done", 60s);
    endless.output_max = kBound;
    const auto r = run_command(endless);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, CommandError::Kind::OutputLimit);
    EXPECT_EQ(r.error().output_max, kBound);
    EXPECT_TRUE(no_children_left());
}

// Output of several megabytes is kept in pieces: a sequence cut between two of them decodes as
// it would have whole.
TEST(RunCommandOutput, LargeOutputDecodesAsAWhole) {
    testing::TempDir dir;
    std::string bytes;
    // 13 bytes: a cut every megabyte falls inside a sequence, before and after invalid ones.
    const std::string piece = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xFF\xE2\x82";
    for (int i = 0; i < 250000; ++i) bytes += piece;
    const std::string file = dir.write("output", bytes, 0644);
    CommandSpec spec = sh("cat " + file + "; cat " + file + " >&2");
    spec.output_max = 2 * bytes.size();
    const auto r = run_command_output(spec);
    ASSERT_TRUE(r.has_value()) << display_command_error(r.error());
    const std::string text = from_utf8_lossy(bytes);
    EXPECT_TRUE(r->stdout_text == text);
    EXPECT_TRUE(r->stderr_text == text);
}

// Whether process `pid` has ended: gone, or a zombie that nobody has reaped yet.
bool process_ended(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    const auto name_end = stat.rfind(')');
    return stat.empty() || (name_end != std::string::npos && stat.compare(name_end, 4, ") Z ") == 0);
}

// Waits until it has, for as long as only a fault takes.
bool process_ends(pid_t pid) {
    for (int i = 0; i < 1000; ++i) {
        if (process_ended(pid)) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// A program that exits while a process it started lives on: the call ends soon after the program,
// with its exit status and what it wrote, whatever the other process holds, and ends that process
// with the program's process group; a process that has made a session of its own, as a service's
// master does, is no part of it and lives on. Each script prints the other process's id first.
TEST(RunCommandOutput, WhatTheProgramLeftInItsGroupEndsWithIt) {
    testing::TempDir dir;
    const std::string fifo = dir.file("ready");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A daemon's start: its master makes a session of its own, tells the launcher so, and the
    // launcher exits; the master keeps the pipes, or closes them as a daemon does.
    const std::string daemon_start = "setsid /bin/sh -c 'echo > " + fifo + "; {} exec sleep 300' & echo $!; read x < " +
                                     fifo + "; echo started";
    const auto daemon = [&](const std::string& closes) {
        std::string script = daemon_start;
        script.replace(script.find("{}"), 2, closes);
        return script;
    };
    struct Case {
        const char* name;
        std::string script;
        std::int32_t code;
        const char* out;  // after the first line
        const char* err;
        bool lives_on;
    };
    const Case cases[] = {
        {"a child holding both pipes", "sleep 300 & echo $!; echo done", 0, "done\n", "", false},
        {"a child holding both pipes, the program failing", "sleep 300 & echo $!; echo no >&2; exit 3", 3, "", "no\n",
         false},
        {"a child holding standard error", "sleep 300 > /dev/null & echo $!", 0, "", "", false},
        {"a grandchild holding both pipes", "(sleep 300 & echo $!) & wait", 0, "", "", false},
        {"a child that closed the pipes", "sleep 300 > /dev/null 2>&1 & echo $!", 0, "", "", false},
        {"a daemon in a session of its own that closed the pipes", daemon("exec > /dev/null 2>&1;"), 0, "started\n", "",
         true},
        {"a daemon in a session of its own that holds the pipes", daemon(""), 0, "started\n", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto start = std::chrono::steady_clock::now();
        const auto r = run_command_output(sh(c.script, 30s));
        const auto elapsed = std::chrono::steady_clock::now() - start;
        ASSERT_TRUE(r.has_value()) << display_command_error(r.error());
        const auto first_line = r->stdout_text.find('\n');
        ASSERT_NE(first_line, std::string::npos) << r->stdout_text;
        const pid_t left = std::stoi(r->stdout_text.substr(0, first_line));
        EXPECT_EQ(r->code, c.code);
        EXPECT_EQ(r->stdout_text.substr(first_line + 1), c.out);
        EXPECT_EQ(r->stderr_text, c.err);
        EXPECT_LT(elapsed, 20s);  // not the 30 s of its time-out
        EXPECT_TRUE(no_children_left());
        if (c.lives_on) {
            EXPECT_FALSE(process_ended(left));
            ::kill(left, SIGKILL);
        } else {
            EXPECT_TRUE(process_ends(left));
        }
    }
    // run_command answers the program's failure, as without the other process.
    const auto failed = run_command(sh("sleep 300 & echo no >&2; exit 3", 30s));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind, CommandError::Kind::NonZero);
    EXPECT_EQ(failed.error().code, 3);
    EXPECT_EQ(failed.error().stderr_text, "no\n");
}

// A process the program left that prints past the bound once the program has exited, deaf to
// the closed pipe's signal, is ended with the program's group: the call fails at the bound.
TEST(RunCommandOutput, AProcessLeftPrintingPastTheBoundEndsWithTheCommand) {
    testing::TempDir dir;
    const std::string pid_file = dir.file("printer");
    // It waits until the program has exited (a zombie until the caller reaps it, or gone).
    CommandSpec spec = sh("(trap '' PIPE; until grep -qs ') Z' /proc/$$/stat || [ ! -e /proc/$$ ]; do :; done; "
                          "while :; do printf '%065536d' 0; done) & echo $! > " + pid_file + "; exit 0",
                          30s);
    spec.output_max = 100000;
    const auto r = run_command_output(spec);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, CommandError::Kind::OutputLimit);
    pid_t printer = 0;
    std::ifstream(pid_file) >> printer;
    ASSERT_GT(printer, 0);
    EXPECT_TRUE(process_ends(printer));
    if (!process_ended(printer)) ::kill(printer, SIGKILL);
    EXPECT_TRUE(no_children_left());
}

TEST(RunCommandOutput, ChildStartsWithCleanSignalState) {
    sigset_t term;
    sigset_t old_mask;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &old_mask), 0);
    struct sigaction ignore {};
    struct sigaction old_action {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGUSR2, &ignore, &old_action), 0);
    struct sigaction old_realtime {};
    ASSERT_EQ(sigaction(SIGRTMAX, &ignore, &old_realtime), 0);

    const auto r = run_command_output(CommandSpec{"/bin/grep", {"-E", "^Sig(Blk|Ign)", "/proc/self/status"}, 5s});
    // The child's resets stay the child's.
    struct sigaction after {};
    sigaction(SIGUSR2, nullptr, &after);
    EXPECT_EQ(after.sa_handler, SIG_IGN);

    sigaction(SIGRTMAX, &old_realtime, nullptr);
    sigaction(SIGUSR2, &old_action, nullptr);
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->stdout_text, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST(RunCommandOutput, ChildGetsOnlyNullStdinAndThePipes) {
    // A descriptor the process opened without close-on-exec still stays out of the child.
    const int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 0);
    ASSERT_EQ(::dup2(leaked, 100), 100);
    ::close(leaked);

    const auto fd100 = run_command_output(CommandSpec{"/usr/bin/readlink", {"/proc/self/fd/100"}, 5s});
    const auto stdin_target = run_command_output(CommandSpec{"/usr/bin/readlink", {"/proc/self/fd/0"}, 5s});
    const auto listing = run_command_output(sh("ls /proc/$$/fd; true"));
    ::close(100);

    ASSERT_TRUE(fd100.has_value());
    EXPECT_NE(fd100->code, 0);
    EXPECT_EQ(fd100->stdout_text, "");
    ASSERT_TRUE(stdin_target.has_value());
    EXPECT_EQ(stdin_target->stdout_text, "/dev/null\n");
    ASSERT_TRUE(listing.has_value());
    EXPECT_EQ(listing->stdout_text, "0\n1\n2\n");
}

#if defined(__linux__)
// In a process of its own, on a kernel that answers the system calls `missing` with ENOSYS, as
// one that lacks them does (a seccomp filter, which the children inherit): descriptors opened
// without close-on-exec, one of them just below the open-file limit, stay out of the child.
void run_without_system_calls(std::vector<long> missing) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max < 4096) std::_Exit(2);
    limit.rlim_cur = 4096;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) std::_Exit(3);
    const int null = ::open("/dev/null", O_RDONLY);
    if (null < 0 || ::dup2(null, 100) != 100 || ::dup2(null, 4095) != 4095) std::_Exit(4);

    std::vector<sock_filter> filter{BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr))};
    for (const long nr : missing) {
        filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(nr), 0, 1));
        filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS));
    }
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    const sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        std::_Exit(5);
    }
    for (const char* fd : {"/proc/self/fd/100", "/proc/self/fd/4095"}) {
        const auto r = run_command_output(CommandSpec{"/usr/bin/readlink", {fd}, 10s});
        if (!r) std::_Exit(6);
        if (r->code == 0 || !r->stdout_text.empty()) std::_Exit(7);
    }
    std::_Exit(0);
}

TEST(RunCommandOutput, NoDescriptorReachesTheChildWhereTheKernelLacksCloseRange) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(run_without_system_calls({SYS_close_range}), ::testing::ExitedWithCode(0), "");
    // Nor where /proc cannot be listed either.
    EXPECT_EXIT(run_without_system_calls({SYS_close_range, SYS_getdents64}), ::testing::ExitedWithCode(0), "");
}
#endif

// In a process of its own: the daemon raises its own open-file limit at start and keeps the one it
// was given for the commands it runs.
void run_under_a_raised_open_file_limit() {
    rlimit given{};
    if (::getrlimit(RLIMIT_NOFILE, &given) != 0 || given.rlim_max < 300) std::_Exit(2);
    given.rlim_cur = 256;
    if (::setrlimit(RLIMIT_NOFILE, &given) != 0) std::_Exit(3);
    keep_open_file_limit_for_commands(given);
    rlimit raised = given;
    raised.rlim_cur = given.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) std::_Exit(4);
    const auto seen = run_command(sh("ulimit -n; ulimit -H -n"));
    const std::string want = "256\n" + (given.rlim_max == RLIM_INFINITY ? std::string("unlimited")
                                                                          : std::to_string(given.rlim_max)) + "\n";
    if (!seen || *seen != want) std::_Exit(10);
    // The child's limit stays the child's.
    rlimit own{};
    std::_Exit(::getrlimit(RLIMIT_NOFILE, &own) == 0 && own.rlim_cur == given.rlim_max ? 0 : 11);
}

TEST(RunCommandOutput, ChildStartsWithTheOpenFileLimitTheDaemonWasGiven) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(run_under_a_raised_open_file_limit(), ::testing::ExitedWithCode(0), "");
}

// In a process of its own, as a stop lasts until the process ends: the command running when the
// stop begins is ended at once, work bounded by a Deadline gets only the stop's window (its
// forward part none), a command started in the window is killed at its end, and none starts after.
void run_through_a_stop() {
    const std::string started = "/tmp/zelkor-command-stop-" + std::to_string(::getpid());
    std::optional<tl::expected<CommandOutput, CommandError>> running;
    std::thread first([&] { running = run_command_output(sh(": > " + started + "; exec sleep 30", 30s)); });
    for (int i = 0; ::access(started.c_str(), F_OK) != 0; ++i) {
        if (i == 3000) std::_Exit(2);
        std::this_thread::sleep_for(10ms);
    }
    const StopBegun begun = begin_stop(5s);
    first.join();
    ::unlink(started.c_str());
    if (begun.ended != 1 || begun.putting_back != 0) std::_Exit(3);
    if (!*running || (**running).code != -1) std::_Exit(4);

    const Deadline whole(60s);
    if (!whole.cut_at_stop().passed()) std::_Exit(5);
    if (whole.passed() || whole.left() > 5s) std::_Exit(6);

    const auto cut = run_command_output(sh("exec sleep 30", 30s));
    if (!cut || cut->code != -1) std::_Exit(7);
    const auto late = run_command_output(CommandSpec{"/bin/true", {}, 10s});
    if (late || late.error().kind != CommandError::Kind::Spawn || late.error().source_errno != ECANCELED) std::_Exit(8);
    std::_Exit(no_children_left() ? 0 : 9);
}

TEST(RunCommandOutput, AStopEndsCommandsAndBoundsWhatComesAfterByItsWindow) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(run_through_a_stop(), ::testing::ExitedWithCode(0), "");
}

// Waits until `path` exists; ends the process when it never comes.
void await_file(const std::string& path) {
    for (int i = 0; ::access(path.c_str(), F_OK) != 0; ++i) {
        if (i == 3000) std::_Exit(2);
        std::this_thread::sleep_for(10ms);
    }
}

// In a process of its own: a put-back's command running when the drain ends is not cut with the
// forward work's; it goes on, here until the test lets it finish, and ends as it would have.
void run_a_put_back_across_the_stop() {
    const std::string dir = "/tmp/zelkor-command-put-back-" + std::to_string(::getpid());
    if (::mkdir(dir.c_str(), 0700) != 0) std::_Exit(2);
    std::optional<tl::expected<CommandOutput, CommandError>> forward;
    std::optional<tl::expected<CommandOutput, CommandError>> back;
    std::thread forward_work([&] { forward = run_command_output(sh(": > " + dir + "/forward; exec sleep 30", 30s)); });
    std::thread put_back([&] {
        const PuttingBack putting_back;
        back = run_command_output(sh(": > " + dir + "/back; while [ ! -e " + dir + "/release ]; do sleep 0.05; done; "
                                     "echo back", 60s));
    });
    await_file(dir + "/forward");
    await_file(dir + "/back");
    const StopBegun begun = begin_stop(60s);
    forward_work.join();
    if (begun.ended != 1 || begun.putting_back != 1) std::_Exit(3);
    if (!*forward || (**forward).code != -1) std::_Exit(4);
    std::ofstream(dir + "/release").put('\n');
    put_back.join();
    std::filesystem::remove_all(dir);
    if (!*back || (**back).code != 0 || (**back).stdout_text != "back\n") std::_Exit(5);
    std::_Exit(no_children_left() ? 0 : 6);
}

TEST(RunCommandOutput, AStopEndsForwardWorkButNotAPutBackUnderWay) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(run_a_put_back_across_the_stop(), ::testing::ExitedWithCode(0), "");
}

// In a process of its own: threads start commands as fast as they can while the process refuses
// them. Once the refusal has returned no command starts at all: a watch made right after it sees
// no command that was not running already when it was made. Each command's environment is large,
// so that the start, the time between the check of the refusal and the program running, is long.
void start_commands_across_the_refusal() {
    std::vector<std::string> environment;
    for (int i = 0; i < 2000; ++i) environment.push_back("ZELKOR_FILL_" + std::to_string(i) + "=" + std::string(200, 'x'));
    constexpr int kThreads = 8;
    std::atomic<int> started{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (;;) {
                const auto r = run_command_output(CommandSpec{"/bin/true", {}, 30s, environment});
                if (!r && r.error().kind == CommandError::Kind::Spawn && r.error().source_errno == ECANCELED) return;
                ++started;
            }
        });
    }
    while (started < 4 * kThreads) std::this_thread::sleep_for(1ms);
    refuse_commands();
    const CommandWatch since;
    const auto at_refusal = since.pids();
    for (auto& t : threads) t.join();
    std::_Exit(since.pids() == at_refusal ? 0 : 3);
}

TEST(RunCommandOutput, NoCommandStartsOnceTheRefusalHasReturned) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int round = 0; round < 5; ++round) {
        EXPECT_EXIT(start_commands_across_the_refusal(), ::testing::ExitedWithCode(0), "") << round;
    }
}

TEST(RunCommandOutput, ConcurrentCallsKeepTheirOwnOutput) {
    constexpr int kThreads = 8;
    std::vector<std::string> results(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([i, &results] {
            for (int round = 0; round < 5; ++round) {
                const auto r = run_command(CommandSpec{"/usr/bin/printf", {"%s", std::to_string(i)}, 10s});
                results[i] += r.has_value() ? *r : "!";
            }
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) EXPECT_EQ(results[i], std::string(5, static_cast<char>('0' + i)));
    EXPECT_TRUE(no_children_left());
}

CommandError make_error(CommandError::Kind kind, std::string args) {
    CommandError e;
    e.kind = kind;
    e.program = "/sbin/pfctl";
    e.args = std::move(args);
    e.source_errno = ENOENT;
    e.secs = 30;
    e.code = 2;
    e.stderr_text = "  pfctl: syntax error\n";
    e.output_max = 1048576;
    return e;
}

TEST(CommandErrorText, AllForms) {
    using K = CommandError::Kind;
    const std::string enoent = errno_text(ENOENT);
    struct Case {
        K kind;
        const char* args;
        std::string display;
        std::string summary;
        std::string debug;
    };
    const Case cases[] = {
        {K::Spawn, "-f x", "Failed to execute /sbin/pfctl -f x: " + enoent, "failed to execute: " + enoent,
         R"(Spawn { program: "/sbin/pfctl", args: "-f x", source: ")" + enoent + "\" }"},
        {K::Spawn, "", "Failed to execute /sbin/pfctl : " + enoent, "failed to execute: " + enoent,
         R"(Spawn { program: "/sbin/pfctl", args: "", source: ")" + enoent + "\" }"},
        {K::Timeout, "-s all", "Command /sbin/pfctl -s all timed out after 30s", "timed out after 30s",
         R"(Timeout { program: "/sbin/pfctl", args: "-s all", secs: 30 })"},
        {K::Timeout, "", "Command /sbin/pfctl  timed out after 30s", "timed out after 30s",
         R"(Timeout { program: "/sbin/pfctl", args: "", secs: 30 })"},
        {K::NonZero, "-nf x", "/sbin/pfctl -nf x failed (code 2):   pfctl: syntax error\n",
         "failed (code 2): pfctl: syntax error",
         R"(NonZero { program: "/sbin/pfctl", args: "-nf x", code: 2, stderr: "  pfctl: syntax error\n" })"},
        {K::NonZero, "", "/sbin/pfctl  failed (code 2):   pfctl: syntax error\n", "failed (code 2): pfctl: syntax error",
         R"(NonZero { program: "/sbin/pfctl", args: "", code: 2, stderr: "  pfctl: syntax error\n" })"},
        {K::OutputLimit, "-s rules -v", "Command /sbin/pfctl -s rules -v wrote more than 1048576 bytes of output",
         "wrote more than 1048576 bytes of output",
         R"(OutputLimit { program: "/sbin/pfctl", args: "-s rules -v", output_max: 1048576 })"},
        {K::OutputLimit, "", "Command /sbin/pfctl  wrote more than 1048576 bytes of output",
         "wrote more than 1048576 bytes of output",
         R"(OutputLimit { program: "/sbin/pfctl", args: "", output_max: 1048576 })"},
    };
    for (const auto& c : cases) {
        const CommandError e = make_error(c.kind, c.args);
        EXPECT_EQ(display_command_error(e), c.display);
        EXPECT_EQ(command_error_summary(e), c.summary);
        EXPECT_EQ(debug_command_error(e), c.debug);
    }

    CommandError blank = make_error(K::NonZero, "");
    blank.stderr_text = " \n";
    EXPECT_EQ(command_error_summary(blank), "failed (code 2): ");
}

// A program may explain a failure at any length: every text quotes the start of what it wrote.
TEST(CommandErrorText, AProgramsLongOutputIsCut) {
    CommandError e = make_error(CommandError::Kind::NonZero, "-nf x");
    e.stderr_text = std::string(3000, 'e');
    const std::string cut = std::string(kProgramOutputMax, 'e') + "...[1976 more bytes]";
    EXPECT_EQ(display_command_error(e), "/sbin/pfctl -nf x failed (code 2): " + cut);
    EXPECT_EQ(command_error_summary(e), "failed (code 2): " + cut);
    EXPECT_EQ(debug_command_error(e), R"(NonZero { program: "/sbin/pfctl", args: "-nf x", code: 2, stderr: ")" + cut + "\" }");
}

TEST(CommandErrorText, OnlySpawnCarriesACause) {
    const Error spawn = to_error(make_error(CommandError::Kind::Spawn, "x"));
    EXPECT_EQ(spawn.message, "Failed to execute /sbin/pfctl x: " + errno_text(ENOENT));
    EXPECT_EQ(spawn.causes, std::vector<std::string>{errno_text(ENOENT)});
    EXPECT_TRUE(to_error(make_error(CommandError::Kind::Timeout, "x")).causes.empty());
    EXPECT_TRUE(to_error(make_error(CommandError::Kind::NonZero, "x")).causes.empty());
    EXPECT_TRUE(to_error(make_error(CommandError::Kind::OutputLimit, "x")).causes.empty());
}

// What a command ended before it finished may have done.
TEST(CommandErrorText, CutShortIsAnEndBeforeTheCommandFinished) {
    using K = CommandError::Kind;
    struct Case {
        K kind;
        std::int32_t code;
        bool cut;
    };
    const Case cases[] = {
        {K::Spawn, 0, false}, {K::Timeout, 0, true},  {K::OutputLimit, 0, true},
        {K::NonZero, 1, false}, {K::NonZero, -1, true},
    };
    for (const auto& c : cases) {
        CommandError e = make_error(c.kind, "x");
        e.code = c.code;
        EXPECT_EQ(cut_short(e), c.cut) << debug_command_error(e);
    }
}

// The README's table of the command bounds follows the code's, row by row.
TEST(CommandBounds, TheReadmesTableFollowsTheCodes) {
    const std::vector<std::size_t> code = {
        kRuleListingMax,   kTableListingMax, kStateListingMax,   kPfInfoMax,      kInterfaceListingMax,
        kRouteListingMax,  kProcessTableMax, kProcessIdsMax,     kInterfaceShownMax, kSysctlValueMax,
        kServiceOutputMax, kCommandOutputMax,
    };
    std::ifstream readme(std::string(ZELKOR_HOST_DIR) + "/../../README.md");
    ASSERT_TRUE(readme.good());
    std::vector<std::size_t> table;
    bool in_table = false;
    for (std::string line; std::getline(readme, line);) {
        if (line.starts_with("| program | bound (bytes) |")) {
            in_table = true;
        } else if (in_table && !line.starts_with("|")) {
            break;
        } else if (in_table && !line.starts_with("|---")) {
            const auto from = line.find(" | ") + 3;
            std::string bound = line.substr(from, line.find(" | ", from) - from);
            std::erase(bound, ',');
            table.push_back(std::stoull(bound));
        }
    }
    EXPECT_EQ(table, code);
}

}  // namespace
}  // namespace zelkor::utils
