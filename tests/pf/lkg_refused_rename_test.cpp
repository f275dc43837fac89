// Set saves on a disk that refuses chosen renames (refused_rename_hook.hpp: this program's
// `rename`, which every test of the program may use).

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../support/refused_rename_hook.hpp"
#include "fakes.hpp"
#include "pf/lkg.hpp"

namespace zelkor::pf {
namespace {

using testing::LogCapture;
using testing::read_file;
using testing::TempDir;
namespace fs = std::filesystem;

// The second copy cannot take its new text (a directory that cannot be moved aside stands at
// its path), and the first one's older text cannot go back under its name: that older text is
// not thrown away. It stays kept with the siblings, so the next start reads the save as
// interrupted and puts it back.
TEST(SavePfLkgs, OlderCopyThatCannotGoBackIsKeptForTheNextStart) {
    TempDir dir;
    const auto nat = dir.write("nat.conf", "older nat\n");
    const auto user = dir.file("user.conf");
    fs::create_directory(user);
    dir.write("user.conf/in-the-way", "");
    LogCapture logs;
    std::optional<Status> r;
    {
        const testing::RefusedRenames refused{nat + ".prev", user};
        r = save_pf_lkgs({{"new nat\n", nat, "Failed to save NAT LKG"}, {"new user\n", user, "Failed to save user LKG"}});
    }

    ASSERT_FALSE(r->has_value());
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

// A second save of the set in the same run, which fails too, finds the older text waiting under
// the kept name beside the mixed file: that text is never replaced by the newer one. Whether it
// can go back now or only at the next start, the older text is what the set gets back.
TEST(SavePfLkgs, KeptOlderCopyStaysKeptThroughASecondFailingSave) {
    for (const bool goes_back_now : {false, true}) {
        SCOPED_TRACE(goes_back_now ? "put back by the second save" : "put back by the next start");
        TempDir dir;
        const auto nat = dir.write("nat.conf", "older nat\n");
        const auto user = dir.file("user.conf");
        fs::create_directory(user);
        LogCapture logs;
        testing::RefusedRenames refused{nat + ".prev", user};
        const std::vector<LkgCopy> copies = {{"new nat\n", nat, "Failed to save NAT LKG"},
                                             {"new user\n", user, "Failed to save user LKG"}};
        ASSERT_FALSE(save_pf_lkgs(copies));
        ASSERT_EQ(read_file(nat + ".prev"), "older nat\n");

        if (goes_back_now) refused.allow(nat + ".prev");
        ASSERT_FALSE(save_pf_lkgs({{"newer nat\n", nat, "Failed to save NAT LKG"},
                                   {"newer user\n", user, "Failed to save user LKG"}}));
        if (goes_back_now) {
            EXPECT_EQ(read_file(nat), "older nat\n");
            EXPECT_FALSE(fs::exists(nat + ".prev"));
            EXPECT_FALSE(fs::exists(nat + ".tmp"));
            EXPECT_FALSE(fs::exists(user + ".tmp"));
        } else {
            EXPECT_EQ(read_file(nat + ".prev"), "older nat\n");
            refused.allow(nat + ".prev");  // the next start's disk takes renames again
            settle_interrupted_lkg_save({nat, user});
            EXPECT_EQ(read_file(nat), "older nat\n");
        }
        EXPECT_TRUE(fs::is_directory(user));
    }
}

// A start after a set save cut short, on a disk that refuses to rename the older copy of "nat"
// back: the newer text is of a set never whole, so the start is told not to load it, and the copy
// and the siblings stay; the next start, on a disk that takes renames again, puts it back.
TEST(SettleInterruptedSave, OlderCopyThatCannotGoBackLeavesItsLkgUnknown) {
    TempDir dir;
    const auto nat = dir.write("nat.conf", "new nat\n");
    dir.write("nat.conf.prev", "older nat\n");
    dir.write("nat.conf.tmp", "new nat\n");
    const auto user = dir.write("user.conf", "older user\n");
    LogCapture logs;
    std::map<std::string, std::string> unsettled;
    {
        const testing::RefusedRenames refused{nat + ".prev"};
        unsettled = settle_interrupted_lkg_save({nat, user});
    }
    EXPECT_EQ(unsettled, (std::map<std::string, std::string>{
                             {nat, "Cannot examine LKG " + nat + ": its older copy " + nat +
                                       ".prev cannot be put back: Input/output error (os error 5)"}}));
    EXPECT_EQ(read_file(nat), "new nat\n");
    EXPECT_EQ(read_file(nat + ".prev"), "older nat\n");
    EXPECT_TRUE(fs::exists(nat + ".tmp"));

    EXPECT_TRUE(settle_interrupted_lkg_save({nat, user}).empty());
    EXPECT_EQ(read_file(nat), "older nat\n");
    EXPECT_EQ(read_file(user), "older user\n");
    EXPECT_FALSE(fs::exists(nat + ".prev"));
    EXPECT_FALSE(fs::exists(nat + ".tmp"));
}

}  // namespace
}  // namespace zelkor::pf
