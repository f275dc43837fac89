#include "service/served.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../support/log_capture.hpp"
#include "../support/temp_dir.hpp"
#include "../support/unreadable_file.hpp"
#include "utils/digest.hpp"

namespace zelkor::service {
namespace {

using zelkor::testing::LogCapture;
using zelkor::testing::TempDir;

// A service's files in a scratch directory: a configuration, a certificate, and a crt-list that
// is not there.
class ServedFiles {
public:
    ServedFiles()
        : config(dir.write("svc.conf", "port=1\nx\n")), cert(dir.write("site.crt", "CERT\n")), absent(dir.file("list")),
          record_path(dir.file("svc.pid.started")), record(record_path) {}

    std::vector<std::string> files() const { return {config, cert, absent}; }

    TempDir dir;
    std::string config, cert, absent, record_path;
    ServedRecord record;
};

// What the service was recorded to run (the files as they were and process 42) against what runs
// now: only the very same files, absent ones included, and the same process match.
TEST(ServedRecord, MatchesOnlyTheFilesAndTheProcessItWasRecordedFor) {
    struct Case {
        const char* name;
        std::function<void(ServedFiles&)> change;
        std::function<std::vector<std::string>(const ServedFiles&)> files;
        std::optional<std::int32_t> pid;
        bool matches;
    };
    const auto same = [](const ServedFiles& s) { return s.files(); };
    const auto nothing = [](ServedFiles&) {};
    const Case cases[] = {
        {"as recorded", nothing, same, 42, true},
        {"another process", nothing, same, 43, false},
        {"no process named", nothing, same, std::nullopt, false},
        {"a line feed less", [](ServedFiles& s) { s.dir.write("svc.conf", "port=1\nx"); }, same, 42, false},
        {"another text", [](ServedFiles& s) { s.dir.write("svc.conf", "port=2\nx\n"); }, same, 42, false},
        {"the same text again", [](ServedFiles& s) { s.dir.write("svc.conf", "port=1\nx\n"); }, same, 42, true},
        {"a file gone", [](ServedFiles& s) { std::filesystem::remove(s.cert); }, same, 42, false},
        {"an absent file there", [](ServedFiles& s) { s.dir.write("list", ""); }, same, 42, false},
        {"a file fewer", nothing, [](const ServedFiles& s) { return std::vector<std::string>{s.config, s.cert}; }, 42, false},
        {"a file moved", [](ServedFiles& s) { std::filesystem::rename(s.cert, s.dir.file("other.crt")); },
         [](const ServedFiles& s) { return std::vector<std::string>{s.config, s.dir.file("other.crt"), s.absent}; }, 42,
         false},
        {"dropped", [](ServedFiles& s) { s.record.drop(); }, same, 42, false},
        {"no record written", [](ServedFiles& s) { std::filesystem::remove(s.record.path()); }, same, 42, false},
        {"a damaged record", [](ServedFiles& s) { s.dir.write("svc.pid.started", "junk"); }, same, 42, false},
        // The form the daemon kept for dnsmasq and dhcpd before: the pid and the whole text.
        {"a record of pid and text", [](ServedFiles& s) { s.dir.write("svc.pid.started", "42\nport=1\nx\n"); }, same,
         42, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServedFiles s;
        EXPECT_FALSE(s.record.matches(s.files(), 42)) << "nothing recorded yet";
        s.record.record(s.files(), 42);
        c.change(s);
        EXPECT_EQ(s.record.matches(c.files(s), c.pid), c.matches);
    }
}

// What the daemon cannot use at the record (a directory, a fifo, a link, garbage) names no start:
// it matches nothing, is moved aside when it is no regular file, and the next start is recorded.
TEST(ServedRecord, ADamagedRecordMatchesNothingAndTheNextStartIsRecorded) {
    auto cases = testing::unreadable_files("\xff\xfe");
    cases.push_back({"garbage", [](const std::string& path) { std::ofstream(path, std::ios::trunc) << "not a digest\n"; },
                     ""});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        ServedFiles s;
        ASSERT_TRUE(s.record.record(s.files(), 42));
        c.make(s.record_path);
        LogCapture logs;
        EXPECT_FALSE(s.record.matches(s.files(), 42));
        ASSERT_TRUE(s.record.record(s.files(), 42));
        EXPECT_TRUE(s.record.matches(s.files(), 42));
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(s.record_path)));
    }
}

TEST(ServedRecord, WithoutAProcessItNamesTheFilesAlone) {
    ServedFiles s;
    s.record.record(s.files());
    EXPECT_TRUE(s.record.matches(s.files()));
    EXPECT_FALSE(s.record.matches(s.files(), 42));
    struct stat st {};
    ASSERT_EQ(::stat(s.record.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // A record written by the earlier form of haproxy's record (each file by path, size and
    // content) still reads as the same files: a surviving haproxy is not reloaded for nothing.
    const std::string earlier = s.config + '\0' + "9" + '\0' + "port=1\nx\n" + '\0' + s.cert + '\0' + "5" + '\0' + "CERT\n" +
                                '\0' + s.absent + '\0' + "-" + '\0';
    EXPECT_EQ(testing::read_file(s.record.path()), utils::sha256_hex(earlier) + "\n");
}

// A change that is taken back: the record as it stood comes back once the service runs those
// files again; one that did not exist stays absent.
TEST(ServedRecord, ASavedRecordIsWrittenBackAsItWas) {
    ServedFiles s;
    EXPECT_EQ(s.record.saved(), std::nullopt);
    s.record.record(s.files());
    const auto saved = s.record.saved();
    ASSERT_TRUE(saved);
    s.record.drop();
    EXPECT_FALSE(s.record.matches(s.files()));
    s.record.restore(*saved);
    EXPECT_TRUE(s.record.matches(s.files()));
}

TEST(ServedRecord, AStartIsRecordedForTheProcessItsPidFileNames) {
    struct Case {
        const char* pid_file;  // nullptr: none
        std::optional<std::int32_t> recorded;
    };
    const Case cases[] = {{"42\n", 42}, {" 7 ", 7}, {nullptr, std::nullopt}, {"0\n", std::nullopt}, {"-5\n", std::nullopt},
                          {"x\n", std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pid_file ? c.pid_file : "no pid file");
        ServedFiles s;
        const std::string pid_file = s.dir.file("svc.pid");
        if (c.pid_file) s.dir.write("svc.pid", c.pid_file);
        s.record.record_started(pid_file, s.files());
        EXPECT_EQ(std::filesystem::exists(s.record.path()), c.recorded.has_value());
        if (c.recorded) {
            EXPECT_TRUE(s.record.matches(s.files(), c.recorded));
        }
    }
}

TEST(ServedRecord, ARecordThatCannotBeWrittenIsLogged) {
    TempDir dir;
    const std::string file = dir.write("svc.conf", "x\n");
    const std::string path = dir.file("missing/svc.loaded");
    LogCapture logs;
    ServedRecord(path).record({file}, 42);
    ServedRecord(path, "zelkor_edge_daemon::lb::apply").record({file});
    const auto events = logs.events();
    ASSERT_EQ(events.size(), 2u);
    // The write's own error, alone or after what was to be recorded.
    EXPECT_EQ(events[1].target, "zelkor_edge_daemon::lb::apply");
    EXPECT_NE(events[1].text.find(path + ".tmp: "), std::string::npos) << events[1].text;
    EXPECT_EQ(events[0].target, "zelkor_edge_daemon::service");
    EXPECT_EQ(events[0].text, "Failed to record what pid 42 was started on: " + events[1].text);
    EXPECT_FALSE(ServedRecord(path).matches({file}, 42));
}

}  // namespace
}  // namespace zelkor::service
