/*
 * Checks that format_error_report prints the message after "Error: " and numbers the causes only
 * when there are several, and that each context call turns the old message into the first cause.
 */
#include "utils/error.hpp"

#include <gtest/gtest.h>

namespace zelkor {
namespace {

TEST(ErrorReport, FormatsCauses) {
    struct Case {
        Error err;
        const char* expected;
    };
    const Case cases[] = {
        {Error("Unsupported log level: verbose"), "Error: Unsupported log level: verbose\n"},
        {Error("Failed to load config /x", "couldn't read /x: gone"),
         "Error: Failed to load config /x\n\nCaused by:\n    couldn't read /x: gone\n"},
        {Error("outer").context("top").context("very top"),
         "Error: very top\n\nCaused by:\n    0: top\n    1: outer\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_error_report(c.err), c.expected);
}

TEST(ErrorReport, ContextKeepsChainOrder) {
    // "inner" goes ahead of "root", so the nearest cause comes first.
    Error e = Error("inner", "root").context("outer");
    EXPECT_EQ(e.message, "outer");
    EXPECT_EQ(e.causes, (std::vector<std::string>{"inner", "root"}));
}

}  // namespace
}  // namespace zelkor
