// A command given an environment of its own sees that and nothing of the caller's.

#include <stdlib.h>

#include <gtest/gtest.h>

#include "utils/command.hpp"

namespace zelkor::utils {
namespace {

TEST(CommandEnvironment, ReplacesTheCallersWholeEnvironmentOnlyWhenGiven) {
    ::setenv("ZELKOR_TEST_SECRET", "amqp://user:secret@broker", 1);
    auto own = run_command(CommandSpec{"/usr/bin/env", {}, kCommandTimeout, std::vector<std::string>{"ONLY=this"}});
    ASSERT_TRUE(own) << display_command_error(own.error());
    EXPECT_EQ(*own, "ONLY=this\n");

    auto empty = run_command(CommandSpec{"/usr/bin/env", {}, kCommandTimeout, std::vector<std::string>{}});
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, "");

    auto inherited = run_command(CommandSpec{"/usr/bin/env", {}, kCommandTimeout});
    ASSERT_TRUE(inherited);
    EXPECT_NE(inherited->find("ZELKOR_TEST_SECRET=amqp://user:secret@broker\n"), std::string::npos);
    ::unsetenv("ZELKOR_TEST_SECRET");
}

}  // namespace
}  // namespace zelkor::utils
