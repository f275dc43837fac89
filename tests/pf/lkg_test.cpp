/*
 * Checks how last known good pf files and rule files are written to disk. A single save writes the
 * text to a ".tmp" sibling and renames it over the target, so a failure leaves the older copy; a
 * set save puts every copy back when one fails. write_pass_all_rules and write_rule_file replace a
 * file whole, and write_rule_file replaces a planted link instead of following it and leaves mode
 * 0600.
 */
#include "pf/lkg.hpp"

#include <algorithm>
#include <filesystem>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "../support/refused_rename.hpp"
#include "../support/unreadable_file.hpp"
#include "fakes.hpp"
#include "pf/rule_file.hpp"
#include "pf/targets.hpp"

namespace zelkor::pf {
namespace {

using testing::LogCapture;
using testing::LogEvent;
using testing::read_file;
using testing::TempDir;
using ::testing::ElementsAre;
using ::testing::StartsWith;
namespace fs = std::filesystem;

TEST(SavePfLkg, ReplacesAnOlderCopyAndLeavesNoSibling) {
    TempDir dir;
    const auto lkg = dir.write("last-known-good-nat.conf", "old rules that were much longer than the new ones\n");
    // The new text is shorter than both the old copy and the stale sibling, so any leftover bytes
    // would show in the result.
    dir.write("last-known-good-nat.conf.tmp", "leftover of an earlier failed save, longer than the text\n");
    LogCapture logs;

    ASSERT_TRUE(save_pf_lkg("nat on em0 from any to any -> (em0)\n", lkg));

    EXPECT_EQ(read_file(lkg), "nat on em0 from any to any -> (em0)\n");
    EXPECT_FALSE(fs::exists(lkg + ".tmp"));
    EXPECT_THAT(logs.events(), ElementsAre(LogEvent{std::string(kLogRules), spdlog::level::info,
                                                  "Last known good PF config saved to " + lkg}));
}

TEST(SavePfLkg, MissingDirectoryFailsAtTheWriteStepNamingTheSibling) {
    TempDir dir;
    const auto lkg = dir.file("missing/last-known-good-system.conf");
    LogCapture logs;

    auto r = save_pf_lkg("pass all\n", lkg);

    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "Failed to write temporary LKG file " + lkg +
                                     ".tmp: No such file or directory (os error 2)");
    // The failure is only returned, not logged.
    EXPECT_TRUE(logs.events().empty());
}

TEST(SavePfLkg, FailedRenameKeepsTheOlderCopy) {
    TempDir dir;
    // A directory in the way of the rename that cannot be moved aside: the sibling is written
    // but cannot replace it.
    const auto lkg = dir.file("lkg.conf");
    fs::create_directory(lkg);
    dir.write("lkg.conf/keep", "x");
    // Refusing renames of the target keeps the directory from being moved aside, so the rename of
    // the sibling onto it fails.
    const testing::RefusedRenames refused{lkg};

    auto r = save_pf_lkg("pass all\n", lkg);

    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().message, StartsWith("Failed to rename " + lkg + ".tmp to " + lkg + ": "));
    // The directory and its content stay as they were.
    EXPECT_EQ(read_file(lkg + "/keep"), "x");
}

// The third copy's rename fails (a directory stands at its path) after two took their new
// content: the set goes back to what it was, an older copy and an absent one alike.
TEST(SavePfLkgs, FailedRenamePartWayLeavesTheOlderSetWhole) {
    TempDir dir;
    const auto older = dir.write("nat.conf", "older\n");
    const auto absent = dir.file("fip.conf");
    const auto blocked = dir.file("user.conf");
    fs::create_directory(blocked);
    dir.write("user.conf/in-the-way", "");
    const testing::RefusedRenames refused{blocked};
    LogCapture logs;

    auto r = save_pf_lkgs({{"new nat\n", older, "Failed to save NAT LKG"},
                           {"new fip\n", absent, "Failed to save floating IP LKG"},
                           {"new user\n", blocked, "Failed to save user LKG"}});

    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().message,
                StartsWith("Failed to save user LKG: Failed to rename " + blocked + ".tmp to " + blocked + ": "));
    std::vector<std::string> names;
    // Listing the directory shows fip.conf, absent before, removed again, and no .tmp or .prev
    // name left behind.
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_THAT(names, ElementsAre("nat.conf", "user.conf"));
    EXPECT_EQ(read_file(older), "older\n");
    // The one log line reports the failed move aside; putting the set back logs nothing more.
    EXPECT_THAT(logs.texts(), ElementsAre(StartsWith("Failed to move " + blocked + " aside as ")));
}

// What the daemon cannot use at a file of the set, at its kept name or at its sibling (a
// directory, a fifo, a link, text that is not UTF-8) fails no save: the set takes its new text,
// and nothing stays at the names the save used.
TEST(SavePfLkgs, DamagedFilesOfTheSetBlockNothing) {
    // Each unusable kind is placed at the file itself, at its .prev kept name or at its .tmp
    // sibling.
    for (const char* at : {"", ".prev", ".tmp"}) {
        for (const auto& c : testing::unreadable_files("pass all # caf\xe9\n")) {
            SCOPED_TRACE(std::string("user.conf") + at + ": " + c.kind);
            TempDir dir;
            const auto nat = dir.write("nat.conf", "older nat\n");
            const auto user = dir.write("user.conf", "older user\n");
            c.make(user + at);
            LogCapture logs;
            const auto saved = save_pf_lkgs({{"new nat\n", nat, "Failed to save NAT LKG"},
                                             {"new user\n", user, "Failed to save user LKG"}});
            ASSERT_TRUE(saved) << saved.error().message;
            EXPECT_EQ(read_file(nat), "new nat\n");
            EXPECT_EQ(read_file(user), "new user\n");
            for (const auto& file : {nat, user}) {
                for (const char* name : {".prev", ".tmp"}) {
                    // symlink_status is used so a dangling link still counts as present.
                    EXPECT_FALSE(fs::exists(fs::symlink_status(file + name))) << file + name;
                }
            }
        }
    }
}

TEST(WritePassAllRules, WritesExactlyNineBytesOverWhateverWasThere) {
    TempDir dir;
    // The old text is longer than nine bytes, so the file must be truncated, not overwritten in
    // place.
    const auto path = dir.write("pf.conf", "block all\nblock all\nblock all\n");
    LogCapture logs;

    ASSERT_TRUE(write_pass_all_rules(path));

    EXPECT_EQ(read_file(path), "pass all\n");
    EXPECT_THAT(logs.events(),
                ElementsAre(LogEvent{std::string(kLogRules), spdlog::level::info, "PF bootstrap rules saved to " + path}));
}

TEST(WritePassAllRules, FailureNamesTheFile) {
    TempDir dir;
    const auto path = dir.file("nope/pf.conf");

    auto r = write_pass_all_rules(path);

    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message,
              "Failed to save PF bootstrap rules to " + path + ": No such file or directory (os error 2)");
}

TEST(WriteRuleFile, NeverWritesThroughAPlantedLinkAndIsPrivate) {
    TempDir dir;
    const auto victim = dir.write("victim", "precious\n");
    const auto path = dir.file("zelkor_edge_pf_nat_1.conf");
    // The target path is a link to another file; the write must replace the link and leave the
    // linked file unchanged.
    fs::create_symlink(victim, path);

    ASSERT_TRUE(write_rule_file(path, "nat on em0 from any to any -> (em0)\n"));

    EXPECT_EQ(read_file(victim), "precious\n");
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_EQ(read_file(path), "nat on em0 from any to any -> (em0)\n");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(WriteRuleFile, ReplacesAStaleFileWhole) {
    TempDir dir;
    // Created with mode 0666, the file must end at 0600, and empty text must leave it empty.
    const auto path = dir.write("rules.conf", "a much longer stale rule text\n", 0666);

    ASSERT_TRUE(write_rule_file(path, ""));

    EXPECT_EQ(read_file(path), "");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace
}  // namespace zelkor::pf
