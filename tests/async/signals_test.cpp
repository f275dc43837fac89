/*
 * Tests signal handling: SignalStreams installed on a Runtime executor and awaited for SIGTERM or
 * SIGINT, and watch_signals. On a first signal, watch_signals sends true on the shutdown channel
 * and logs at info. On a second it logs a warning and calls the exit callback. Log lines are
 * captured by a spdlog sink that each test adds to the shared outputs. The default exit path runs
 * in a death-test child process, where a second signal must end the process with code 1.
 */
#include "utils/async/signals.hpp"

#include <csignal>
#include <future>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <spdlog/sinks/base_sink.h>

#include "support.hpp"
#include "utils/async/runtime.hpp"
#include "utils/async/timeout.hpp"
#include "utils/log.hpp"

namespace zelkor::utils {
namespace {

using namespace std::chrono_literals;
using Line = std::tuple<spdlog::level::level_enum, std::string, std::string>;

// Records the level, logger name and text of each line; base_sink takes the same mutex_ around
// sink_it_, so lines coming from runtime threads and reads from the test do not overlap.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<Line> lines() {
        std::lock_guard lk(mutex_);
        // Returns a copy, so the caller can inspect it without holding the lock.
        return lines_;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        lines_.emplace_back(msg.level, std::string(msg.logger_name.begin(), msg.logger_name.end()),
                            std::string(msg.payload.begin(), msg.payload.end()));
    }
    void flush_() override {}

private:
    std::vector<Line> lines_;
};

class Signals : public ::testing::Test {
protected:
    // The sink is attached for each test and removed in TearDown, so captured lines belong to one
    // test only.
    void SetUp() override { log::outputs()->add_sink(sink_); }
    void TearDown() override { log::outputs()->remove_sink(sink_); }

    std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
};

TEST_F(Signals, WaitGivesEitherSignal) {
    Runtime rt(2, 1);
    SignalStreams streams(rt.executor());
    ASSERT_TRUE(streams.install());
    for (int sig : {SIGTERM, SIGINT}) {
        std::raise(sig);  // queued until the wait
        // with_timeout bounds the wait by kSafety, so an undelivered signal fails the test instead
        // of hanging it.
        auto got = rt.block_on(with_timeout(streams.wait_for_signal(), fixtures::kSafety));
        EXPECT_EQ(got, sig);
    }
}

TEST_F(Signals, FirstSignalRequestsShutdownSecondForcesExit) {
    Runtime rt(2, 1);
    SignalStreams streams(rt.executor());
    ASSERT_TRUE(streams.install());
    auto [tx, rx] = make_shutdown_channel();
    std::promise<void> exit_called;
    auto watcher = asio::co_spawn(asio::make_strand(rt.executor()),
                                  watch_signals(std::move(streams), tx, [&] { exit_called.set_value(); }),
                                  asio::use_future);
    auto exited = exit_called.get_future();

    std::raise(SIGTERM);
    EXPECT_EQ(rt.block_on(with_timeout(rx.changed(), fixtures::kSafety)), true);
    EXPECT_TRUE(rx.borrow());
    // After only one signal, the exit callback must not have run yet.
    EXPECT_EQ(exited.wait_for(0s), std::future_status::timeout);

    std::raise(SIGINT);
    ASSERT_EQ(exited.wait_for(fixtures::kSafety), std::future_status::ready);
    ASSERT_EQ(watcher.wait_for(fixtures::kSafety), std::future_status::ready);

    const std::vector<Line> expected{
        {spdlog::level::info, "zelkor_edge_daemon", "Received shutdown signal, graceful shutdown"},
        {spdlog::level::warn, "zelkor_edge_daemon", "Received second signal, forcing immediate exit"},
    };
    EXPECT_EQ(sink_->lines(), expected);
}

// The real exit path, in a child process.
void raise_twice_with_default_exit() {
    Runtime rt(2, 1);
    SignalStreams streams(rt.executor());
    // Exit codes other than 1 mark a failed install or a process that outlived its second signal,
    // so EXPECT_EXIT fails on either.
    if (!streams.install()) std::_Exit(5);
    auto [tx, rx] = make_shutdown_channel();
    asio::co_spawn(asio::make_strand(rt.executor()), watch_signals(std::move(streams), tx), asio::detached);
    std::raise(SIGTERM);
    rt.block_on(with_timeout(rx.changed(), fixtures::kSafety));
    std::raise(SIGTERM);
    // Blocks for up to kSafety while the default exit path of the second signal should end the
    // process.
    rt.block_on(wait_shutdown_or_sleep(rx, fixtures::kSafety));
    std::_Exit(7);
}

TEST_F(Signals, SecondSignalExitsWithCodeOne) {
    EXPECT_EXIT(raise_twice_with_default_exit(), ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace zelkor::utils
