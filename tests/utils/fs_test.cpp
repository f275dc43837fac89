#include "utils/fs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../support/log_capture.hpp"
#include "../support/moved_aside.hpp"
#include "../support/temp_dir.hpp"
#include "../support/unreadable_file.hpp"
#include "utils/text.hpp"

namespace zelkor::utils {
namespace {

namespace fs = std::filesystem;
using testing::moved_aside;
using testing::read_file;
using testing::TempDir;

mode_t mode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t old_;
};

// Both writers, so every property shared by them is checked on each.
struct Writer {
    const char* name;
    std::function<Status(const std::string&, std::string_view)> write;
    const char* create_step;
};

const Writer kWriters[] = {
    {"write_atomic", [](const std::string& p, std::string_view c) { return write_atomic(p, c); }, "write"},
    {"write_atomic_with_mode",
     [](const std::string& p, std::string_view c) { return write_atomic_with_mode(p, c, 0600); }, "create"},
};

TEST(WriteAtomic, ReplacesTargetAndLeavesNoTemporary) {
    for (const auto& w : kWriters) {
        TempDir dir;
        const std::string target = dir.write("f.conf", "old content that is longer");
        ASSERT_TRUE(w.write(target, "new").has_value()) << w.name;
        EXPECT_EQ(read_file(target), "new") << w.name;
        EXPECT_FALSE(fs::exists(target + ".tmp")) << w.name;

        const std::string fresh = dir.file("fresh");
        ASSERT_TRUE(w.write(fresh, std::string("bin\0ary", 7)).has_value()) << w.name;
        EXPECT_EQ(read_file(fresh), std::string("bin\0ary", 7)) << w.name;
    }
}

// A directory that the writer may change but not read: the rename goes through, the directory
// cannot be synced. The new file is in place, so the write is done (with a warning), never
// reported as a failed rename that a caller would undo.
TEST(WriteAtomic, DirectoryThatCannotBeSyncedStillCountsAsWritten) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    TempDir dir;
    const std::string sealed = dir.file("sealed");
    ASSERT_TRUE(fs::create_directory(sealed));
    const std::string target = dir.write("sealed/f.conf", "old");
    constexpr uid_t kNobody = 65534;
    ASSERT_EQ(::chown(sealed.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chown(target.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(sealed.c_str(), 0300), 0);
    for (const auto& w : kWriters) {
        EXPECT_EXIT(
            {
                if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) std::_Exit(3);
                auto st = w.write(target, w.name);
                std::_Exit(st ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "")
            << w.name;
        EXPECT_EQ(read_file(target), w.name);
    }
}

TEST(WriteAtomic, ModeOfTheWrittenFile) {
    struct Case {
        const char* name;
        mode_t umask;
        std::function<Status(const std::string&)> write;
        mode_t expected;
    };
    const Case cases[] = {
        {"plain under 022", 022, [](const std::string& p) { return write_atomic(p, "x"); }, 0644},
        {"plain under 077", 077, [](const std::string& p) { return write_atomic(p, "x"); }, 0600},
        {"0600 under 022", 022, [](const std::string& p) { return write_atomic_with_mode(p, "x", 0600); }, 0600},
        {"0640 under 077", 077, [](const std::string& p) { return write_atomic_with_mode(p, "x", 0640); }, 0640},
        {"0755 under 022", 022, [](const std::string& p) { return write_atomic_with_mode(p, "x", 0755); }, 0755},
    };
    for (const auto& c : cases) {
        TempDir dir;
        ScopedUmask mask(c.umask);
        const std::string target = dir.file("f");
        // A leftover temporary with wider bits and longer content must not shine through.
        dir.write("f.tmp", "stale and longer", 0666);
        ASSERT_TRUE(c.write(target).has_value()) << c.name;
        EXPECT_EQ(mode_of(target), c.expected) << c.name;
        EXPECT_EQ(read_file(target), "x") << c.name;
    }
}

TEST(WriteAtomic, SymlinkedTemporaryIsNotFollowed) {
    for (const auto& w : kWriters) {
        TempDir dir;
        const std::string victim = dir.write("victim", "keep me", 0644);
        const std::string target = dir.file("f");
        fs::create_symlink(victim, target + ".tmp");
        ASSERT_TRUE(w.write(target, "new").has_value()) << w.name;
        EXPECT_EQ(read_file(victim), "keep me") << w.name;
        EXPECT_EQ(mode_of(victim), 0644u) << w.name;
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target))) << w.name;
        EXPECT_EQ(read_file(target), "new") << w.name;
    }
}

// A file created afresh: a link planted at its name is replaced, its target untouched; a stale
// file goes whole; the mode is exactly the one asked for, whatever the umask.
TEST(WriteNewFile, ReplacesWhatStandsThereWithoutFollowingALink) {
    const ScopedUmask umask(027);
    TempDir dir;
    const std::string victim = dir.write("victim", "keep me", 0644);
    const std::string linked = dir.file("linked.next");
    fs::create_symlink(victim, linked);
    const std::string stale = dir.write("stale.next", "stale and longer", 0666);
    for (const auto& path : {linked, stale, dir.file("fresh.next")}) {
        ASSERT_TRUE(write_new_file(path, "new", 0640).has_value()) << path;
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path))) << path;
        EXPECT_EQ(read_file(path), "new") << path;
        EXPECT_EQ(mode_of(path), 0640u) << path;
    }
    EXPECT_EQ(read_file(victim), "keep me");
    EXPECT_EQ(mode_of(victim), 0644u);

    const auto missing = write_new_file(dir.file("missing/f"), "x", 0600);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message, errno_text(ENOENT));
}

TEST(WriteAtomic, MissingDirectoryFailsAtFirstStep) {
    for (const auto& w : kWriters) {
        TempDir dir;
        const std::string target = dir.file("missing/f");
        const auto r = w.write(target, "x");
        ASSERT_FALSE(r.has_value()) << w.name;
        EXPECT_EQ(r.error().message,
                  std::string(w.create_step) + " " + target + ".tmp: " + errno_text(ENOENT));
        EXPECT_FALSE(fs::exists(target));
    }
}

TEST(WriteAtomic, FailedRenameKeepsTargetAndNamesBothPaths) {
    for (const auto& w : kWriters) {
        TempDir dir;
        // A non-empty directory cannot be replaced by a file, and at a name this long it cannot
        // be moved aside either: no longer name fits in its directory.
        const std::string target = dir.file(std::string(250, 'd'));
        fs::create_directory(target);
        std::ofstream(target + "/inside") << "x";
        testing::LogCapture logs;
        const auto r = w.write(target, "new");
        ASSERT_FALSE(r.has_value()) << w.name;
        EXPECT_EQ(r.error().message,
                  "rename " + target + ".tmp -> " + target + ": " + errno_text(EISDIR));
        EXPECT_TRUE(fs::is_directory(target));
        EXPECT_EQ(read_file(target + "/inside"), "x");
        EXPECT_EQ(read_file(target + ".tmp"), "new");
        ASSERT_EQ(logs.texts().size(), 1u);
        EXPECT_TRUE(logs.texts()[0].starts_with("Failed to move " + target + " aside as " + target + ".damaged-"))
            << logs.texts()[0];
    }
}

// A directory at one of the daemon's own paths would refuse every write there for good: each
// writer moves it aside, whole, under a name that says so, and writes the file.
TEST(WriteAtomic, DirectoryInTheWayIsMovedAside) {
    struct Case {
        const char* what;
        const char* blocked;  // the name the directory stands at
        std::function<Status(const std::string& file)> write;
    };
    const Case cases[] = {
        {"write_atomic, at the file", "f", [](const std::string& f) { return write_atomic(f, "new"); }},
        {"write_atomic, at the temporary", "f.tmp", [](const std::string& f) { return write_atomic(f, "new"); }},
        {"write_atomic_with_mode, at the file", "f",
         [](const std::string& f) { return write_atomic_with_mode(f, "new", 0600); }},
        {"write_atomic_with_mode, at the temporary", "f.tmp",
         [](const std::string& f) { return write_atomic_with_mode(f, "new", 0600); }},
        {"write_new_file", "f", [](const std::string& f) { return write_new_file(f, "new", 0600); }},
        {"replace_own_file", "f",
         [](const std::string& f) {
             std::ofstream(f + ".staged") << "new";
             return replace_own_file(f + ".staged", f);
         }},
        {"keep_as, at the kept name", "f.prev",
         [](const std::string& f) {
             std::ofstream(f) << "new";
             return keep_as(f, f + ".prev");
         }},
        {"remove_own_file", "f", [](const std::string& f) { return remove_own_file(f); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string file = dir.file("f");
        const std::string blocked = dir.file(c.blocked);
        fs::create_directory(blocked);
        std::ofstream(blocked + "/inside") << "somebody's";
        testing::LogCapture logs;
        const auto st = c.write(file);
        ASSERT_TRUE(st) << st.error().message;
        const auto aside = moved_aside(blocked);
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(read_file(aside[0] + "/inside"), "somebody's");
        const std::string stamp = aside[0].substr(blocked.size() + std::string(".damaged-").size());
        EXPECT_EQ(stamp.size(), 16u) << stamp;  // YYYYMMDDTHHMMSSZ
        EXPECT_THAT(logs.texts(), ::testing::ElementsAre("Moved " + blocked + " aside as " + aside[0] +
                                                         ": found a directory, not a regular file"));
        if (std::string_view(c.what) == "remove_own_file") {
            EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
        } else {
            EXPECT_EQ(read_file(std::string_view(c.what).starts_with("keep_as") ? file + ".prev" : file), "new");
            EXPECT_FALSE(fs::exists(file + ".tmp"));
        }
    }
}

// At a file another program writes too, what stands in the way is not the daemon's to move: a
// directory at the file or at the temporary's name stays, and the write fails.
TEST(WriteAtomic, DirectoryAtAFileOfAnotherProgramIsLeftAlone) {
    for (const char* blocked_name : {"f", "f.tmp"}) {
        SCOPED_TRACE(blocked_name);
        TempDir dir;
        const std::string file = dir.file("f");
        const std::string blocked = dir.file(blocked_name);
        fs::create_directory(blocked);
        std::ofstream(blocked + "/inside") << "somebody's";
        testing::LogCapture logs;
        EXPECT_FALSE(write_atomic(file, "new", InTheWay::LeaveAlone));
        EXPECT_EQ(read_file(blocked + "/inside"), "somebody's");
        EXPECT_TRUE(moved_aside(blocked).empty());
        EXPECT_TRUE(logs.texts().empty());
    }
}

// Each thing moved aside keeps its own name: a second one within the same second gets a number.
TEST(MoveAside, NeverOverAnEarlierOne) {
    TempDir dir;
    const std::string path = dir.file("record");
    testing::LogCapture logs;
    std::vector<std::string> names;
    for (const char* content : {"first", "second", "third"}) {
        std::ofstream(path) << content;
        const auto aside = move_aside(path, "unreadable");
        ASSERT_TRUE(aside) << aside.error().message;
        names.push_back(*aside);
        EXPECT_FALSE(fs::exists(path));
        EXPECT_EQ(logs.texts().back(), "Moved " + path + " aside as " + *aside + ": unreadable");
    }
    EXPECT_EQ(read_file(names[0]), "first");
    EXPECT_EQ(read_file(names[1]), "second");
    EXPECT_EQ(read_file(names[2]), "third");
    if (names[0].substr(0, names[0].size()) == names[2].substr(0, names[0].size())) {
        EXPECT_EQ(names[1], names[0] + "-2");
        EXPECT_EQ(names[2], names[0] + "-3");
    }
    const auto missing = move_aside(dir.file("missing"), "unreadable");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, errno_text(ENOENT));
}

// A watch hears of everything moved aside on its thread while it lives, by whichever reader or
// writer, nested watches each of what was moved in their lifetime; another thread's moves, a
// failed move and what came before it are none of its business.
TEST(AsideWatch, HearsWhatIsMovedAsideOnItsThreadWhileItLives) {
    TempDir dir;
    const std::string lkg = dir.file("lkg");
    const std::string record = dir.file("record");
    fs::create_directory(lkg);
    ASSERT_TRUE(move_aside(lkg, "before"));
    fs::create_directory(lkg);
    testing::LogCapture logs;
    const AsideWatch outer;
    EXPECT_FALSE(outer.at(lkg));
    ASSERT_TRUE(read_own_file(lkg));
    {
        const AsideWatch inner;
        std::ofstream(record) << "x";
        std::thread([&] { EXPECT_TRUE(move_aside(record, "elsewhere")); }).join();
        EXPECT_FALSE(move_aside(dir.file("missing"), "nothing there"));
        fs::create_directory(lkg);
        ASSERT_TRUE(write_atomic(lkg, "new"));
        const auto moved = inner.at(lkg);
        ASSERT_TRUE(moved);
        EXPECT_EQ(moved->path, lkg);
        EXPECT_EQ(moved->why, "found a directory, not a regular file");
        EXPECT_THAT(logs.texts(), ::testing::Contains("Moved " + lkg + " aside as " + moved->aside + ": " + moved->why));
        EXPECT_FALSE(inner.at(record));
        EXPECT_FALSE(inner.at(dir.file("missing")));
        EXPECT_EQ(outer.at(lkg)->aside, moved->aside) << "the last one";
    }
    const auto aside = moved_aside(lkg);
    ASSERT_EQ(aside.size(), 3u);
    EXPECT_THAT(aside, ::testing::Contains(outer.at(lkg)->aside));
    EXPECT_EQ(read_file(lkg), "new");
}

// What an LKG reader under a watch learns of a record moved aside, at each later read.
struct MarkRead {
    std::optional<std::string> content;  // what was read
    std::optional<MovedAside> told;      // what the watch heard
};

MarkRead read_watched(const std::string& path) {
    const AsideWatch watch;
    auto read = read_text_file_if_present(path);
    EXPECT_TRUE(read) << read.error().message;
    return {read ? *read : std::nullopt, watch.at(path)};
}

void expect_told(const MarkRead& read, const std::string& path, const std::string& aside, const std::string& why) {
    EXPECT_EQ(read.content, std::nullopt);
    ASSERT_TRUE(read.told) << "the record reads as never saved";
    EXPECT_EQ(read.told->path, path);
    EXPECT_EQ(read.told->aside, aside);
    EXPECT_EQ(read.told->why, why);
}

// Every kind of damage, moved aside by a first read: every later read under a watch (a later
// start, a put-back) is told of it as if it were moved now, with the same aside name and why, and
// nothing more is moved. A file saved there since is read as it is and shadows the mark; a
// put-back that takes that file away again finds the record as unknown as before; once the path
// is settled (a deploy's save, or its deliberate removal) nothing there is absent. A clean-up's
// removal settles nothing. Readers without a watch read nothing there as absent throughout.
TEST(MovedAsideMark, KeepsTheRecordUnknownUntilItIsSettled) {
    TempDir dir;
    int n = 0;
    for (const auto& damage : testing::unreadable_files("caf\xe9\n")) {
        SCOPED_TRACE(damage.kind);
        const std::string path = dir.file("lkg-" + std::to_string(++n));
        damage.make(path);
        const MarkRead first = read_watched(path);
        const auto aside = moved_aside(path);
        ASSERT_EQ(aside.size(), 1u);
        expect_told(first, path, aside[0], damage.reason);
        EXPECT_EQ(read_file(moved_aside_mark(path)), aside[0] + "\n" + damage.reason + "\n");

        expect_told(read_watched(path), path, aside[0], damage.reason);
        expect_told(read_watched(path), path, aside[0], damage.reason);
        EXPECT_EQ(moved_aside(path), aside) << "nothing more was moved";
        EXPECT_EQ(read_text_file_if_present(path).value(), std::nullopt) << "absent without a watch";

        ASSERT_TRUE(write_atomic(path, "saved\n"));
        const MarkRead saved = read_watched(path);
        EXPECT_EQ(saved.content, "saved\n");
        EXPECT_FALSE(saved.told);
        ASSERT_EQ(::unlink(path.c_str()), 0);  // the put-back of a deploy that failed after its save
        expect_told(read_watched(path), path, aside[0], damage.reason);

        ASSERT_TRUE(write_atomic(path, "saved\n"));
        ASSERT_TRUE(remove_own_file(path, Removal::CleansUp));
        expect_told(read_watched(path), path, aside[0], damage.reason);

        ASSERT_TRUE(write_atomic(path, "saved\n"));
        ASSERT_TRUE(settle_moved_aside(path));
        EXPECT_FALSE(fs::exists(fs::symlink_status(moved_aside_mark(path))));
        ASSERT_EQ(::unlink(path.c_str()), 0);
        const MarkRead settled = read_watched(path);
        EXPECT_EQ(settled.content, std::nullopt);
        EXPECT_FALSE(settled.told) << "settled: nothing there is absent";

        // Damaged again, and removed by a deploy that settles that nothing is there.
        damage.make(path);
        const MarkRead again = read_watched(path);
        ASSERT_EQ(moved_aside(path).size(), 2u);
        expect_told(again, path, moved_aside(path)[1], damage.reason);
        ASSERT_TRUE(remove_own_file(path));
        EXPECT_FALSE(read_watched(path).told);
        EXPECT_FALSE(fs::exists(fs::symlink_status(moved_aside_mark(path))));
    }
}

// A mark that cannot be read leaves the record unknown: under a watch the read is the error, never
// "nothing there"; without one it is absent as before.
TEST(MovedAsideMark, OneThatCannotBeReadIsTheError) {
    TempDir dir;
    struct Spoil {
        const char* name;
        std::function<void(const std::string& mark)> spoil;
        std::string why;
    };
    const Spoil spoils[] = {
        {"a directory", [](const std::string& m) { fs::remove(m); fs::create_directory(m); },
         "found a directory, not a regular file"},
        {"a fifo", [](const std::string& m) { fs::remove(m); ASSERT_EQ(::mkfifo(m.c_str(), 0600), 0); },
         "found a fifo, not a regular file"},
        {"a link", [&](const std::string& m) { fs::remove(m); fs::create_symlink(dir.file("elsewhere"), m); },
         "found a symbolic link, not a regular file"},
        {"empty", [](const std::string& m) { std::ofstream(m, std::ios::trunc); }, "it names no aside copy"},
    };
    for (const auto& damage : testing::unreadable_files("caf\xe9\n")) {
        for (const auto& s : spoils) {
            SCOPED_TRACE(std::string(damage.kind) + ", mark " + s.name);
            const std::string path = dir.file("lkg");
            fs::remove_all(path);
            damage.make(path);
            EXPECT_TRUE(read_watched(path).told);
            const std::string mark = moved_aside_mark(path);
            s.spoil(mark);
            {
                const AsideWatch watch;
                const auto read = read_text_file_if_present(path);
                ASSERT_FALSE(read);
                EXPECT_EQ(read.error().message,
                          path + " was moved aside, and its mark " + mark + " cannot be read: " + s.why);
            }
            EXPECT_EQ(read_own_file(path).value(), std::nullopt);
            fs::remove_all(mark);
        }
    }
}

// A move that cannot be remembered does not happen: what stands there stays, and is the read's
// error (unknown), never read as nothing.
TEST(MovedAsideMark, AMoveThatCannotBeMarkedLeavesTheDamageInPlace) {
    TempDir dir;
    for (const auto& damage : testing::unreadable_files("caf\xe9\n")) {
        SCOPED_TRACE(damage.kind);
        const std::string path = dir.file("lkg");
        fs::remove_all(path);
        damage.make(path);
        fs::create_directory(moved_aside_mark(path));
        testing::LogCapture logs;
        {
            const AsideWatch watch;
            const auto read = read_text_file_if_present(path);
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().message, damage.reason);
            EXPECT_FALSE(watch.at(path));
        }
        EXPECT_TRUE(fs::exists(fs::symlink_status(path)));
        EXPECT_TRUE(moved_aside(path).empty());
        EXPECT_THAT(logs.texts(), ::testing::Contains(::testing::HasSubstr(
                                      "Cannot record the move aside in " + moved_aside_mark(path) + ": ")));
        fs::remove_all(moved_aside_mark(path));
    }
}

TEST(InterfaceName, Validation) {
    struct Case {
        std::string name;
        std::optional<std::string> error;  // nullopt: accepted
    };
    const Case cases[] = {
        {"em0", std::nullopt},
        {"em0_1", std::nullopt},
        {"lan-2", std::nullopt},
        {"0abc", std::nullopt},
        {"abcdefghijklmno", std::nullopt},
        {"", "Interface name is empty"},
        {"abcdefghijklmnop", "Interface name too long"},
        {"-_-_-_-_-_-_-_-_", "Interface name too long"},
        {"_em0", "Invalid interface name: _em0"},
        {"-em0", "Invalid interface name: -em0"},
        {"em0.100", "Invalid interface name: em0.100"},
        {"em 0", "Invalid interface name: em 0"},
        {"em0;rm", "Invalid interface name: em0;rm"},
        {"\xC3\xA9m0", "Invalid interface name: \xC3\xA9m0"},
        {std::string("em\0", 3), "Invalid interface name: " + std::string("em\0", 3)},
    };
    for (const auto& c : cases) {
        const auto r = validate_interface_name(c.name);
        ASSERT_EQ(r.has_value(), !c.error.has_value()) << c.name;
        if (c.error) {
            EXPECT_EQ(r.error().message, *c.error);
        }
    }
}

TEST(IsExecutable, LooksAtExecuteBitsOnly) {
    TempDir dir;
    const std::string tool = dir.write("tool", "", 0755);
    fs::create_directory(dir.file("dir"));
    fs::create_symlink(tool, dir.file("link"));
    fs::create_symlink(dir.file("gone"), dir.file("dangling"));
    struct Case {
        std::string path;
        bool expected;
    };
    const Case cases[] = {
        {tool, true},
        {dir.write("owner", "", 0100), true},
        {dir.write("others", "", 0001), true},
        {dir.write("plain", "", 0644), false},
        {dir.file("dir"), true},
        {dir.file("link"), true},
        {dir.file("dangling"), false},
        {dir.file("missing"), false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_executable(c.path), c.expected) << c.path;
}

// What stands at a file of the daemon's own: only a regular file is read, and nothing is waited
// on (a fifo without a writer would hold a blocking open for good).
TEST(ReadOwnFile, ARegularFileOrNothing) {
    TempDir dir;
    const std::string file = dir.write("file", "text\n", 0640);
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    fs::create_symlink(file, dir.file("link"));
    fs::create_symlink(dir.file("gone"), dir.file("dangling"));
    fs::create_directory(dir.file("dir"));
    struct Case {
        std::string path;
        std::optional<std::string> content;  // with `error` empty: what is read
        std::string error;
    };
    const Case cases[] = {
        {file, "text\n", ""},
        {dir.file("missing"), std::nullopt, ""},
        {dir.file("file/below"), std::nullopt, "Not a directory (os error 20)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        mode_t mode = 0;
        const auto read = read_own_file(c.path, &mode);
        if (!c.error.empty()) {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().message, c.error);
            continue;
        }
        ASSERT_TRUE(read) << read.error().message;
        EXPECT_EQ(*read, c.content);
        if (c.content) {
            EXPECT_EQ(mode, 0640u);
        }
    }
}

// What else stands there would be in the way for good: it is moved aside, whole and as it is (a
// link still points where it pointed), with a warning that names both, and read as nothing. The
// next read finds nothing there; a file written there is read.
TEST(ReadOwnFile, WhatIsNoRegularFileIsMovedAsideAndReadAsNothing) {
    TempDir dir;
    const std::string target = dir.write("target", "not the record's\n");
    struct Case {
        const char* name;
        std::function<void(const std::string&)> plant;
        const char* kind;
        fs::file_type type;
    };
    const Case cases[] = {
        {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "a fifo", fs::file_type::fifo},
        {"link", [&](const std::string& p) { fs::create_symlink(target, p); }, "a symbolic link", fs::file_type::symlink},
        {"dangling", [&](const std::string& p) { fs::create_symlink(dir.file("gone"), p); }, "a symbolic link",
         fs::file_type::symlink},
        {"dir", [](const std::string& p) { fs::create_directory(p); }, "a directory", fs::file_type::directory},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(c.name);
        c.plant(path);
        testing::LogCapture logs;
        const auto read = read_own_file(path);
        ASSERT_TRUE(read) << read.error().message;
        EXPECT_EQ(*read, std::nullopt);
        const auto aside = moved_aside(path);
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(fs::symlink_status(aside[0]).type(), c.type);
        EXPECT_THAT(logs.texts(), ::testing::ElementsAre("Moved " + path + " aside as " + aside[0] + ": found " +
                                                         c.kind + ", not a regular file"));
        EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
        ASSERT_TRUE(write_atomic(path, "record\n"));
        EXPECT_EQ(read_own_file(path).value(), "record\n");
    }
    EXPECT_EQ(read_file(target), "not the record's\n");
}

// One that cannot be moved aside (no longer name fits in its directory) stays, and is the error.
TEST(ReadOwnFile, WhatCannotBeMovedAsideIsTheError) {
    TempDir dir;
    const std::string path = dir.file(std::string(250, 'f'));
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    testing::LogCapture logs;
    const auto read = read_own_file(path);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, "found a fifo, not a regular file");
    EXPECT_TRUE(fs::is_fifo(path));
}

// What stands at a file another program writes: only a regular file is read, a link followed only
// when asked and only to a regular file, nothing is waited on (a fifo without a writer would hold a
// blocking open for good), and nothing is read past the bound (a link to /dev/zero never ends).
TEST(ReadRegularFile, ARegularFileWithinItsBoundOrNothing) {
    TempDir dir;
    const std::string file = dir.write("file", "1234\n");
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    fs::create_symlink(file, dir.file("link"));
    fs::create_symlink(dir.file("fifo"), dir.file("link-to-fifo"));
    fs::create_symlink("/dev/zero", dir.file("link-to-zero"));
    fs::create_symlink(dir.file("gone"), dir.file("dangling"));
    fs::create_directory(dir.file("dir"));
    const std::string longer = dir.write("longer", "12345\n");
    struct Case {
        std::string path;
        AtLink links;
        std::optional<std::string> content;  // with `error` empty: what is read
        std::string error;
    };
    const Case cases[] = {
        {file, AtLink::Refuse, "1234\n", ""},
        {file, AtLink::Follow, "1234\n", ""},
        {dir.file("missing"), AtLink::Follow, std::nullopt, ""},
        {dir.file("fifo"), AtLink::Follow, std::nullopt, "found a fifo, not a regular file"},
        {dir.file("fifo"), AtLink::Refuse, std::nullopt, "found a fifo, not a regular file"},
        {dir.file("link"), AtLink::Follow, "1234\n", ""},
        {dir.file("link"), AtLink::Refuse, std::nullopt, "found a symbolic link, not a regular file"},
        {dir.file("link-to-fifo"), AtLink::Follow, std::nullopt, "found a fifo, not a regular file"},
        {dir.file("link-to-zero"), AtLink::Follow, std::nullopt, "found a character device, not a regular file"},
        {"/dev/zero", AtLink::Refuse, std::nullopt, "found a character device, not a regular file"},
        {dir.file("dangling"), AtLink::Follow, std::nullopt, ""},
        {dir.file("dangling"), AtLink::Refuse, std::nullopt, "found a symbolic link, not a regular file"},
        {dir.file("dir"), AtLink::Follow, std::nullopt, "Is a directory (os error 21)"},
        {dir.file("file/below"), AtLink::Follow, std::nullopt, "Not a directory (os error 20)"},
        {longer, AtLink::Follow, std::nullopt, "holds more than 5 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + (c.links == AtLink::Follow ? " followed" : " not followed"));
        const auto read = read_regular_file(c.path, 5, c.links);
        if (!c.error.empty()) {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().message, c.error);
            continue;
        }
        ASSERT_TRUE(read) << read.error().message;
        EXPECT_EQ(*read, c.content);
    }

    // A file under /proc tells no size: the bound holds all the same, and a short one reads whole.
    const auto stat = read_regular_file("/proc/self/stat", 64u << 10, AtLink::Refuse);
    ASSERT_TRUE(stat && *stat) << (stat ? "" : stat.error().message);
    EXPECT_TRUE((*stat)->starts_with(std::to_string(::getpid()) + " (")) << **stat;
    const auto cut = read_regular_file("/proc/self/stat", 8, AtLink::Refuse);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().message, "holds more than 8 bytes");

    // The size at the open, for a reader that goes no further.
    std::uint64_t size = 0;
    const auto opened = open_regular_file(dir.file("link"), AtLink::Follow, &size);
    ASSERT_TRUE(opened && *opened);
    EXPECT_EQ(size, 5u);
}

// The directories below the state directory are the daemon's own: a link there is replaced by a
// real directory, never followed; the state directory itself is left as the operator made it.
TEST(PrepareOwnDir, MakesRealDirectoriesBelowTheRoot) {
    TempDir dir;
    const std::string elsewhere = dir.file("elsewhere");
    fs::create_directory(elsewhere);
    const std::string root = dir.file("state");
    fs::create_directory_symlink(elsewhere, root);  // the operator's choice: followed
    const std::string outer = root + "/lb";
    const std::string inner = outer + "/certs";
    struct Case {
        const char* what;
        std::function<void()> plant;
        std::string error;  // empty: `inner` ends up a real directory with mode 0700
    };
    const Case cases[] = {
        {"nothing", [] {}, ""},
        {"a link at the outer directory", [&] { fs::create_directory_symlink(dir.path(), outer); }, ""},
        {"a dangling link at the outer directory", [&] { fs::create_symlink(dir.file("gone"), outer); }, ""},
        {"a link at the inner directory",
         [&] {
             fs::create_directory(outer);
             fs::create_directory_symlink(dir.path(), inner);
         },
         ""},
        {"a wider directory", [&] { fs::create_directories(inner), fs::permissions(inner, fs::perms::all); }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(elsewhere + "/lb");
        c.plant();
        testing::LogCapture logs;
        const auto st = prepare_own_dir(root, inner, 0700);
        EXPECT_TRUE(fs::exists(dir.file("state")));
        EXPECT_TRUE(fs::is_symlink(root));
        if (!c.error.empty()) {
            ASSERT_FALSE(st);
            EXPECT_EQ(st.error().message, c.error);
            continue;
        }
        ASSERT_TRUE(st) << st.error().message;
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(outer)));
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(inner)));
        EXPECT_EQ(mode_of(inner), 0700u);
        // Nothing was created through a link.
        EXPECT_FALSE(fs::exists(dir.file("certs")));
        EXPECT_FALSE(fs::exists(dir.file("lb")));
        const auto texts = logs.texts();
        const bool planted = std::string_view(c.what).starts_with("a link") ||
                             std::string_view(c.what).starts_with("a dangling link");
        EXPECT_EQ(texts.size(), planted ? 1u : 0u);
        if (planted) {
            EXPECT_TRUE(texts[0].ends_with(": the directory is the daemon's own")) << texts[0];
        }
    }
    EXPECT_FALSE(prepare_own_dir(root, dir.file("other")));
}

// Anything else at one of those directories is moved aside, whole, and the directory is made; at
// a name too long to move it aside it stays, and is the error.
TEST(PrepareOwnDir, MovesAsideWhatIsNoDirectory) {
    TempDir dir;
    const std::string root = dir.file("state");
    const std::string outer = root + "/lb";
    const std::string inner = outer + "/certs";
    const std::string too_long = root + "/" + std::string(250, 'w');
    struct Case {
        const char* what;
        std::function<void()> plant;
        std::string at;
        std::string kind;
    };
    const Case cases[] = {
        {"a file at the outer directory", [&] { std::ofstream(outer) << "x"; }, outer, "a regular file"},
        {"a fifo at the inner directory",
         [&] {
             fs::create_directory(outer);
             ASSERT_EQ(::mkfifo(inner.c_str(), 0600), 0);
         },
         inner, "a fifo"},
        {"a file at a name too long to move it aside", [&] { std::ofstream(too_long) << "x"; }, too_long,
         "a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(root);
        fs::create_directory(root);
        c.plant();
        testing::LogCapture logs;
        const auto st = prepare_own_dir(root, c.at == too_long ? too_long : inner, 0700);
        if (c.at == too_long) {
            ASSERT_FALSE(st);
            EXPECT_EQ(st.error().message, too_long + " is " + c.kind + ", not a directory");
            EXPECT_TRUE(fs::is_regular_file(too_long));
            continue;
        }
        ASSERT_TRUE(st) << st.error().message;
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(inner)));
        const auto aside = moved_aside(c.at);
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_THAT(logs.texts(), ::testing::ElementsAre("Moved " + c.at + " aside as " + aside[0] + ": found " +
                                                         c.kind + ", not a directory"));
    }
}

}  // namespace
}  // namespace zelkor::utils
