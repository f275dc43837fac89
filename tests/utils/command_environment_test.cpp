// A command given an environment of its own sees that and nothing of the caller's; every command
// runs in the C locale.

#include <stdlib.h>

#include <algorithm>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "utils/command.hpp"
#include "utils/command_runner.hpp"

namespace zelkor::utils {
namespace {

TEST(CommandEnvironment, ReplacesTheCallersWholeEnvironmentOnlyWhenGiven) {
    ::setenv("ZELKOR_TEST_SECRET", "amqp://user:secret@broker", 1);
    auto own = run_command(CommandSpec{"/usr/bin/env", {}, kCommandTimeout, std::vector<std::string>{"ONLY=this"}});
    ASSERT_TRUE(own) << display_command_error(own.error());
    EXPECT_EQ(*own, "ONLY=this\nLC_ALL=C\n");

    auto empty = run_command(CommandSpec{"/usr/bin/env", {}, kCommandTimeout, std::vector<std::string>{}});
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, "LC_ALL=C\n");

    auto inherited = run_command(CommandSpec{"/usr/bin/env", {}, kCommandTimeout});
    ASSERT_TRUE(inherited);
    EXPECT_NE(inherited->find("ZELKOR_TEST_SECRET=amqp://user:secret@broker\n"), std::string::npos);
    ::unsetenv("ZELKOR_TEST_SECRET");
}

// The daemon matches the English texts of the host's programs, which FreeBSD's libc translates
// under another locale: whatever locale the daemon was started in, its commands run in C.
TEST(CommandEnvironment, EveryCommandRunsInTheCLocale) {
    struct Saved {
        const char* name;
        std::optional<std::string> value;
    };
    Saved saved[] = {{"LC_ALL", std::nullopt}, {"LANG", std::nullopt}, {"LC_MESSAGES", std::nullopt}};
    for (auto& s : saved) {
        if (const char* v = ::getenv(s.name)) s.value = v;
        ::setenv(s.name, "de_DE.UTF-8", 1);
    }
    // A program that answers in the language its locale names, as a translated libc does.
    const std::string answers =
        "case \"${LC_ALL:-${LC_MESSAGES:-$LANG}}\" in C|POSIX) echo 'File exists' ;; *) echo 'Datei existiert "
        "bereits' ;; esac; env | grep -c '^LC_ALL='";
    const auto runner = system_command_runner();
    const CommandSpec specs[] = {
        {"/bin/sh", {"-c", answers}, kCommandTimeout},
        {"/bin/sh", {"-c", answers}, kCommandTimeout, std::vector<std::string>{"LC_ALL=de_DE.UTF-8", "LANG=de_DE.UTF-8"}},
    };
    for (const auto& spec : specs) {
        const auto out = runner.run(spec);
        ASSERT_TRUE(out) << display_command_error(out.error());
        EXPECT_EQ(*out, "File exists\n1\n") << spec.environment.has_value();
    }
    for (const auto& s : saved) {
        if (s.value) {
            ::setenv(s.name, s.value->c_str(), 1);
        } else {
            ::unsetenv(s.name);
        }
    }
}

}  // namespace
}  // namespace zelkor::utils
