#include "utils/problems.hpp"

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace zelkor::utils {
namespace {

// "p0; p1; ..." for the first `count` problems.
std::string first_problems(std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += fmt::format("{}p{}", i == 0 ? "" : "; ", i);
    return text;
}

TEST(ProblemList, NamesTheFirstFewAndCountsTheRest) {
    const std::string all_shown = first_problems(kShownProblemsMax);
    const struct {
        std::size_t found;
        std::string text;
    } cases[] = {
        {1, "p0"},
        {kShownProblemsMax, all_shown},
        {kShownProblemsMax + 1, all_shown + "; and 1 more problem"},
        {800000, all_shown + fmt::format("; and {} more problems", 800000 - kShownProblemsMax)},
    };
    for (const auto& c : cases) {
        ProblemList built;
        ProblemList given;
        std::size_t texts_built = 0;
        for (std::size_t i = 0; i < c.found; ++i) {
            built.add([&] {
                ++texts_built;
                return fmt::format("p{}", i);
            });
            given.push_back(fmt::format("p{}", i));
        }
        EXPECT_EQ(built.joined(), c.text);
        EXPECT_EQ(given.joined(), c.text);
        EXPECT_EQ(built.size(), c.found);
        // Past the bound a problem is only counted: its text is never built.
        EXPECT_EQ(texts_built, std::min(c.found, kShownProblemsMax));
    }
    EXPECT_EQ(ProblemList().joined(), std::nullopt);
    EXPECT_EQ(first_problems(3), "p0; p1; p2");
}

}  // namespace
}  // namespace zelkor::utils
