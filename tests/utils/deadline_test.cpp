#include "utils/deadline.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <limits>

namespace zelkor::utils {
namespace {

using namespace std::chrono_literals;

// Work is given time by its commands, between the least any work has and the ceiling, whatever
// the count.
TEST(CommandBudget, TimeGrowsWithTheCommandsUnderTheCeiling) {
    const struct {
        std::size_t commands;
        std::chrono::nanoseconds time;
    } cases[] = {
        {0, kLeastWorkTime},
        {3, kLeastWorkTime},
        {52, 52 * kTimePerCommand},
        {2000, kWorkCeiling},
        {std::numeric_limits<std::size_t>::max(), kWorkCeiling},
    };
    for (const auto& c : cases) EXPECT_EQ(CommandBudget::for_commands(c.commands), c.time) << c.commands;
}

// The putting back gets its own time from when it starts, however little the changes left; and
// a deadline with less than a second left starts no command, so no command is given a limit that
// ends it before a loaded host has run it (and reads as timed out after 0s).
TEST(CommandBudget, PutBackHasItsOwnTimeAndNoCommandStartsWithUnderASecond) {
    Deadline::Clock::time_point now{};
    const CommandBudget budget([&] { return now; });
    const Deadline forward = budget.forward(40);
    now += 80s - 500ms;
    EXPECT_EQ(forward.left(), 500ms);
    EXPECT_TRUE(forward.passed());

    const Deadline back = budget.put_back(40);
    EXPECT_EQ(back.budget(), 80s);
    EXPECT_FALSE(back.passed());
    EXPECT_EQ(back.command_limit(), kCommandTimeout);
    now += 79s;
    EXPECT_FALSE(back.passed());
    EXPECT_EQ(back.command_limit(), 1s);
    now += 1ms;
    EXPECT_TRUE(back.passed());
}

// Work that no stop cut had its whole budget.
TEST(Deadline, HadItsBudgetWhenNoStopCutIt) {
    Deadline::Clock::time_point now{};
    const CommandBudget budget([&] { return now; });
    const Deadline forward = budget.forward(204);
    now += 500s;
    EXPECT_EQ(forward.had(), 408s);
    EXPECT_EQ(forward.had_seconds(), 408);
}

// In a process of its own, as a stop lasts until the process ends: seven seconds into the work a
// stop begins with a window of thirty seconds. The forward steps had the seven seconds until the
// stop began, the putting back started with them had those and the window, and one started after
// the window had nothing, whatever their budgets.
void cut_by_a_stop() {
    Deadline::Clock::time_point now{};
    const CommandBudget budget([&] { return now; });
    const Deadline forward = budget.forward(204);
    const Deadline back = budget.put_back(204);
    now += 7s;
    begin_stop(30s);
    if (forward.had_seconds() != 7 || !forward.passed()) std::_Exit(2);
    if (back.had_seconds() != 37) std::_Exit(3);
    refuse_commands();
    const Deadline late = budget.put_back(1);
    std::_Exit(late.had() == std::chrono::nanoseconds::zero() && late.had_seconds() == 0 ? 0 : 5);
}

TEST(Deadline, CutByAStopItHadTheTimeUntilTheCut) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(cut_by_a_stop(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zelkor::utils
