// A set save whose older copy cannot be renamed back. No file system refuses one rename and then
// allows the next on cue, so this program puts its own `rename` in place of the C library's: the
// daemon's code is a shared library, and its calls reach the definition in the program first.
// Every other rename goes through to the C library's.

#include <dlfcn.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "fakes.hpp"
#include "pf/lkg.hpp"

namespace {

// The source path whose rename is refused, empty for none.
std::string refused_rename_from;

}  // namespace

#if defined(__GLIBC__)
#define ZELKOR_LIBC_NOEXCEPT noexcept
#else
#define ZELKOR_LIBC_NOEXCEPT
#endif

extern "C" int rename(const char* from, const char* to) ZELKOR_LIBC_NOEXCEPT {
    if (!refused_rename_from.empty() && refused_rename_from == from) {
        errno = EIO;
        return -1;
    }
    using Rename = int (*)(const char*, const char*);
    static const auto next = reinterpret_cast<Rename>(::dlsym(RTLD_NEXT, "rename"));
    return next(from, to);
}

namespace zelkor::pf {
namespace {

using testing::LogCapture;
using testing::read_file;
using testing::TempDir;
namespace fs = std::filesystem;

// The second copy cannot take its new text (a directory stands at its path), and the first
// one's older text cannot go back under its name: that older text is not thrown away. It stays
// kept with the siblings, so the next start reads the save as interrupted and puts it back.
TEST(SavePfLkgs, OlderCopyThatCannotGoBackIsKeptForTheNextStart) {
    TempDir dir;
    const auto nat = dir.write("nat.conf", "older nat\n");
    const auto user = dir.file("user.conf");
    fs::create_directory(user);
    dir.write("user.conf/in-the-way", "");
    refused_rename_from = nat + ".prev";
    LogCapture logs;

    const auto r = save_pf_lkgs({{"new nat\n", nat, "Failed to save NAT LKG"},
                                 {"new user\n", user, "Failed to save user LKG"}});
    refused_rename_from.clear();

    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(read_file(nat), "new nat\n");
    ASSERT_TRUE(fs::exists(nat + ".prev"));
    EXPECT_EQ(read_file(nat + ".prev"), "older nat\n");
    EXPECT_TRUE(fs::exists(user + ".tmp"));
    EXPECT_THAT(logs.texts(), ::testing::Contains("Failed to put the older LKG " + nat +
                                                  " back: Input/output error (os error 5)"));

    settle_interrupted_lkg_save({nat, user});
    EXPECT_EQ(read_file(nat), "older nat\n");
    EXPECT_FALSE(fs::exists(nat + ".prev"));
    EXPECT_FALSE(fs::exists(user + ".tmp"));
    EXPECT_EQ(read_file(user + "/in-the-way"), "");
}

}  // namespace
}  // namespace zelkor::pf
