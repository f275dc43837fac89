// scripts/check-platform, which scripts/test runs before building: the sources as they are pass,
// and a Linux- or glibc-only name planted outside a platform guard fails the check.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "../support/build_paths.hpp"
#include "../support/temp_dir.hpp"
#include "utils/command.hpp"

namespace zelkor::testing {
namespace {

const std::string kCheck = std::filesystem::canonical(std::string(ZELKOR_HOST_DIR) + "/../..").string() +
                           "/scripts/check-platform";

utils::CommandOutput check(const std::vector<std::string>& args) {
    const auto out = utils::run_command_output({kCheck, args, std::chrono::minutes(2)});
    if (!out) {
        ADD_FAILURE() << utils::display_command_error(out.error());
        return {};
    }
    return *out;
}

TEST(CheckPlatform, TheSourcesPass) {
    const auto out = check({});
    EXPECT_EQ(out.code, 0) << out.stdout_text << out.stderr_text;
}

TEST(CheckPlatform, FailsOnANameOutsideAGuardOnly) {
    struct Case {
        const char* source;
        const char* reported;  // null: the check passes
    };
    const Case cases[] = {
        {"#include <malloc.h>\n", "planted.cpp:1: malloc.h outside a platform guard"},
        {"#include <linux/filter.h>\n", "planted.cpp:1: linux/filter.h outside a platform guard"},
        {"void f() {\n    ::malloc_trim(0);\n}\n", "planted.cpp:2: malloc_trim outside a platform guard"},
        {"int g() { return epoll_create1(0); }\n", "planted.cpp:1: epoll_create1 outside a platform guard"},
        {"const char* p = \"/proc/self/fd\";\n", "planted.cpp:1: \"/proc/\" outside a platform guard"},
        // FreeBSD has the name, for a terminal: on a socket it fails.
        {"int q(int fd, int* n) { return ioctl(fd, TIOCOUTQ, n); }\n",
         "planted.cpp:1: TIOCOUTQ outside a platform guard"},
        // A guard of another kind guards nothing.
        {"#ifndef NDEBUG\nint n = NSIG;\n#endif\n", "planted.cpp:2: NSIG outside a platform guard"},
        {"#if defined(__GLIBC__)\n#include <malloc.h>\n#endif\n"
         "void f() {\n#ifdef __linux__\n    prctl(1);\n#elif 0\n#else\n    closefrom(3);\n#endif\n}\n",
         nullptr},
        {"#if defined(__FreeBSD__)\nint n = 1;\n#else\n#if 1\nint m = NSIG;\n#endif\n#endif\n", nullptr},
        {"#ifdef SYS_pidfd_open\nlong p = SYS_pidfd_open;\n#endif\n", nullptr},
        // Comments, texts and other names that share a spelling.
        {"// malloc_trim(0) here\n/* NSIG\n prctl */ const char* t = \"strerror_r\";\n"
         "const char* r = R\"x(close_range \")x\";\nint h(S s) { return s.sendfile + s->splice + T::NSIG; }\n",
         nullptr},
    };
    for (const auto& c : cases) {
        TempDir dir;
        dir.write("planted.cpp", c.source);
        const auto out = check({dir.path()});
        if (c.reported == nullptr) {
            EXPECT_EQ(out.code, 0) << c.source << "\n" << out.stdout_text;
            EXPECT_EQ(out.stdout_text, "") << c.source;
        } else {
            EXPECT_EQ(out.code, 1) << c.source;
            EXPECT_NE(out.stdout_text.find(c.reported), std::string::npos) << c.source << "\n" << out.stdout_text;
        }
    }
}

}  // namespace
}  // namespace zelkor::testing
