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

}  // namespace
}  // namespace zelkor::utils
