// The end of a stop, once no command runs any more: the blocking jobs left behind get a bounded
// time to return, and one that never does holds neither the stop nor the end of the process.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../support/log_capture.hpp"
#include "config/logging.hpp"
#include "main/daemon.hpp"
#include "utils/command.hpp"
#include "utils/log.hpp"

namespace zelkor {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Waits for a byte on `fd` (a pipe's read end), or for the pipe's writer to be gone: work that
// hangs as long as something outside holds it, as a read from a hung file system would.
void wait_on_pipe(int fd) {
    char c = 0;
    (void)::read(fd, &c, 1);
}

TEST(StopEnd, AJobStuckPastTheLimitIsLeftAndTheProcessEndsWithItsExitCode) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // Reached only when the stop or the end of the runtime waits for the stuck job.
            ::alarm(60);
            log::outputs()->add_sink(config::make_console_sink(STDERR_FILENO, false));
            auto runtime = std::make_unique<utils::Runtime>();
            int held[2];
            if (::pipe(held) != 0) std::abort();
            runtime->blocking_pool().post([fd = held[0]] { wait_on_pipe(fd); });
            runtime->block_on(daemon::finish_stop(*runtime, 1s));
            daemon::end_runtime(std::move(runtime), 0);
        },
        ::testing::ExitedWithCode(0),
        // The console gathers lines: the last one is there only when the end wrote it out.
        ::testing::AllOf(::testing::ContainsRegex("WARN ThreadId\\([0-9]+\\) 1 blocking job\\(s\\) still running 1s "
                                                  "after the stop window; stopping without them\n"),
                         ::testing::EndsWith(" Daemon has stopped\n")));
}

// A job left past the limit goes on after "Daemon has stopped" until the process ends: it tries to
// run a command, to signal a process and to log. The command is refused, the process lives on, and
// the line stays the last one.
TEST(StopEnd, AJobLeftPastTheLimitReachesNothingAndLogsNothingAfterTheLastLine) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::alarm(60);
            // A process the job would signal: one of the test's own, started before any thread.
            const pid_t bystander = ::fork();
            if (bystander == 0) {
                for (;;) ::pause();
            }
            log::outputs()->add_sink(config::make_console_sink(STDERR_FILENO, false));
            auto runtime = std::make_unique<utils::Runtime>();
            int gate[2];
            int done[2];
            if (bystander < 0 || ::pipe(gate) != 0 || ::pipe(done) != 0) std::abort();
            std::atomic<int> reached{0};
            runtime->blocking_pool().post([&reached, bystander, in = gate[0], out = done[1]] {
                wait_on_pipe(in);
                if (utils::run_command(utils::CommandSpec{"/bin/true", {}, std::chrono::seconds(10)})) reached |= 1;
                if (utils::signal_service(bystander, SIGTERM) != ECANCELED) reached |= 2;
                log::info(log::kDaemon, "the job left ran on");
                (void)::write(out, "x", 1);
            });
            runtime->block_on(daemon::finish_stop(*runtime, 1s));
            (void)::write(gate[1], "x", 1);
            wait_on_pipe(done[0]);
            // Still running: neither ended by a signal nor reaped.
            if (::waitpid(bystander, nullptr, WNOHANG) != 0) reached |= 4;
            ::kill(bystander, SIGKILL);
            const int code = daemon::end_runtime(std::move(runtime), reached.load());
            log::outputs()->flush();
            std::_Exit(code);
        },
        ::testing::ExitedWithCode(0),
        ::testing::AllOf(::testing::Not(::testing::HasSubstr("the job left ran on")),
                         ::testing::EndsWith(" Daemon has stopped\n")));
}

TEST(StopEnd, JobsThatReturnWithinTheLimitAreWaitedForAndTheRuntimeEnds) {
    testing::LogCapture logs;
    auto runtime = std::make_unique<utils::Runtime>();
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    runtime->blocking_pool().post([fd = gate[0]] {
        wait_on_pipe(fd);
        log::info(log::kDaemon, "job returned");
    });
    auto stopping = asio::co_spawn(asio::make_strand(runtime->executor()), daemon::finish_stop(*runtime, 60s),
                                   asio::use_future);
    ::close(gate[1]);
    ASSERT_EQ(stopping.wait_for(120s), std::future_status::ready);
    EXPECT_THAT(logs.texts(), ::testing::ElementsAre("job returned", "Daemon has stopped"));
    EXPECT_EQ(daemon::end_runtime(std::move(runtime), 3), 3);
    ::close(gate[0]);
}

}  // namespace
}  // namespace zelkor
