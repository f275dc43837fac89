/*
 * Tests packet capture into the pf_log SQLite table and the PfLogger that owns it. capture_loop
 * reads from a pcap handle, stores each packet with the current incarnation, and ends on a stop
 * pipe, a read error or a failed insert, returning the reason or nullopt after a stop. Savefiles
 * are produced by the package's own exporter (build_pcap over encode_packet_record rows), so a
 * replay can compare stored bytes exactly. PfLogger tests cover create, start on a missing
 * interface, and a live loopback run as root.
 */
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "../support/log_capture.hpp"
#include "../support/temp_dir.hpp"
#include "pflogger/capture.hpp"
#include "pflogger/db.hpp"
#include "pflogger/export.hpp"
#include "pflogger/pflogger.hpp"
#include "pflogger/record.hpp"

namespace zelkor::pflogger {
namespace {

using testing::LogCapture;
using testing::TempDir;

// A stop channel for capture_loop: the test keeps the sending end.
struct StopPipe {
    // Both ends stay -1 if pipe2 fails; the destructor closes only the ends that were opened.
    int rx = -1, tx = -1;
    StopPipe() {
        int fds[2];
        // The read end is made non-blocking, so reading an empty pipe returns at once instead of
        // waiting.
        if (::pipe2(fds, O_CLOEXEC) == 0) {
            rx = fds[0];
            tx = fds[1];
            ::fcntl(rx, F_SETFL, O_NONBLOCK);
        }
    }
    ~StopPipe() {
        if (rx >= 0) ::close(rx);
        if (tx >= 0) ::close(tx);
    }
};

std::vector<std::uint8_t> frame(int i) {
    // Frames are 40 to 89 bytes long, with contents depending on both i and the position, so
    // neighbouring packets differ.
    std::vector<std::uint8_t> b(40 + i % 50);
    for (std::size_t k = 0; k < b.size(); ++k) b[k] = static_cast<std::uint8_t>(i * 7 + k);
    return b;
}

// A savefile of `n` pflog packets, written with our own exporter; its path.
std::string savefile(const TempDir& dir, int n, std::int64_t first_sec) {
    std::vector<PflogRow> rows;
    for (int i = 0; i < n; ++i) {
        const auto b = frame(i);
        // Timestamps run first_sec, first_sec+1, ...; the captured length is the frame size and
        // the original length is 4 bytes more.
        rows.push_back({i, 0, encode_packet_record(first_sec + i, i, static_cast<std::uint32_t>(b.size()),
                                                   static_cast<std::uint32_t>(b.size() + 4), b),
                        0, std::string()});
    }
    const auto bytes = build_pcap(rows);
    const std::string path = dir.file("in.pcap");
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path;
}

pcap_t* open_savefile(const std::string& path) {
    char err[PCAP_ERRBUF_SIZE];
    pcap_t* p = pcap_open_offline(path.c_str(), err);
    // EXPECT rather than ASSERT because the helper returns a value; callers check for nullptr
    // themselves.
    EXPECT_NE(p, nullptr) << err;
    return p;
}

std::vector<PflogRow> all_rows(SQLite::Database& db) {
    std::vector<PflogRow> out;
    SQLite::Statement s(db, "SELECT * FROM pf_log ORDER BY id");
    while (s.executeStep()) out.push_back(*map_pflog_row(s));
    return out;
}

TEST(CaptureLoop, StoresEveryPacketWithTheIncarnationAndPurgesFirst) {
    TempDir dir;
    auto db = open_pflog_db(pflog_db_file(dir.path()));
    ASSERT_TRUE(db);
    const std::int64_t now = std::time(nullptr);
    // Rows at the retention cutoff and one second before it must be purged; only the row 600 s
    // inside the window survives.
    ASSERT_TRUE(insert_packet(*db, now - kRetentionSeconds - 1, std::vector<std::uint8_t>{1}, 0, ""));
    ASSERT_TRUE(insert_packet(*db, now - kRetentionSeconds, std::vector<std::uint8_t>{2}, 0, ""));  // at the cutoff
    ASSERT_TRUE(insert_packet(*db, now - kRetentionSeconds + 600, std::vector<std::uint8_t>{3}, 0, ""));

    const int n = 2500;  // more than two batches
    pcap_t* p = open_savefile(savefile(dir, n, now));
    ASSERT_NE(p, nullptr);
    StopPipe stop;
    // Every packet stored during this run must carry 42.
    std::atomic<std::uint64_t> incarnation{42};
    LogCapture logs;
    const auto ended = capture_loop(*db, p, incarnation, stop.rx);
    pcap_close(p);
    // End of file surfaces as a pcap read error, which is both returned and logged.
    EXPECT_EQ(ended, "pcap capture error: no more packets to read from the file");

    const auto rows = all_rows(*db);
    // The n packets plus the one old row that survived the purge.
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(n + 1));
    EXPECT_EQ(rows[0].data, std::vector<std::uint8_t>{3});  // only the recent old row stayed
    for (int i = 0; i < n; ++i) {
        const auto& r = rows[static_cast<std::size_t>(i + 1)];
        const auto b = frame(i);
        // The stored record must equal the exporter's record byte for byte.
        ASSERT_EQ(r.data, encode_packet_record(now + i, i, static_cast<std::uint32_t>(b.size()),
                                               static_cast<std::uint32_t>(b.size() + 4), b))
            << i;
        EXPECT_EQ(r.timestamp, now + i);
        EXPECT_EQ(r.incarnation, 42);
        EXPECT_EQ(r.rule, std::string());
    }
    EXPECT_EQ(logs.events().back().text, "pcap capture error: no more packets to read from the file");
}

TEST(CaptureLoop, AStopMessageOrALostSenderEndsItBeforeReading) {
    TempDir dir;
    auto db = open_pflog_db(pflog_db_file(dir.path()));
    ASSERT_TRUE(db);
    const auto file = savefile(dir, 3, 1000);
    // Once with a message waiting in the pipe and once with the sending end closed; both must stop
    // before any packet is stored.
    for (const bool close_sender : {false, true}) {
        StopPipe stop;
        if (close_sender) {
            ::close(stop.tx);
            stop.tx = -1;
        } else {
            ASSERT_EQ(::write(stop.tx, "s", 1), 1);
        }
        pcap_t* p = open_savefile(file);
        std::atomic<std::uint64_t> incarnation{1};
        LogCapture logs;
        // nullopt marks a requested stop rather than a failure.
        EXPECT_EQ(capture_loop(*db, p, incarnation, stop.rx), std::nullopt);
        pcap_close(p);
        EXPECT_EQ(logs.events().back().text, "Packet capture stopping");
    }
    // Neither run stored any of the three packets in the file.
    EXPECT_TRUE(all_rows(*db).empty());
}

TEST(CaptureLoop, AnInsertThatFailsEndsTheCapture) {
    TempDir dir;
    const auto path = pflog_db_file(dir.path());
    auto db = open_pflog_db(path);
    auto other = open_pflog_db(path);
    ASSERT_TRUE(db && other);
    db->setBusyTimeout(50);
    // The other connection's immediate transaction outlasts db's 50 ms busy timeout, so the first
    // insert fails with "database is locked".
    other->exec("BEGIN IMMEDIATE");  // holds the write lock past the busy time-out
    pcap_t* p = open_savefile(savefile(dir, 3, std::time(nullptr)));
    StopPipe stop;
    std::atomic<std::uint64_t> incarnation{1};
    LogCapture logs;
    const auto ended = capture_loop(*db, p, incarnation, stop.rx);
    pcap_close(p);
    EXPECT_EQ(ended, "Failed to insert packet, stopping capture: database is locked");
    EXPECT_EQ(logs.events().back().text, *ended);
    EXPECT_EQ(logs.events().back().level, spdlog::level::err);
    // Releases the lock before both connections are closed.
    other->exec("ROLLBACK");
}

TEST(PfLogger, CreateNamesTheDatabaseAndFailsOnAMissingDirectory) {
    TempDir dir;
    LogCapture logs;
    auto logger = PfLogger::create(dir.path());
    ASSERT_TRUE(logger);
    // The database name is fixed inside the given directory.
    EXPECT_EQ((*logger)->db_file(), dir.path() + "/zelkor_edge_pflog.db");
    EXPECT_EQ(logs.events().back().text, "PfLogger initialized, db file: " + dir.path() + "/zelkor_edge_pflog.db");
    EXPECT_FALSE((*logger)->is_running());

    // Creating under a missing directory fails and names the full database path.
    auto missing = PfLogger::create(dir.path() + "/none");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "Failed to open database: " + dir.path() + "/none/zelkor_edge_pflog.db");
}

TEST(PfLogger, NoInterfaceIsALibpcapErrorAndStopWithoutCaptureOnlyLogs) {
    TempDir dir;
    // No interface of this name exists, so start fails inside libpcap.
    auto logger = PfLogger::create(dir.path(), "zk-absent0");
    ASSERT_TRUE(logger);
    LogCapture logs;
    auto started = (*logger)->start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message.rfind("libpcap error: ", 0), 0u) << started.error().message;
    EXPECT_FALSE((*logger)->is_running());
    (*logger)->stop();
    EXPECT_EQ(logs.events().back().text, "PfLogger has stopped");
}

// A live capture on the loopback interface (root only): one thread however often it is started,
// and a stop that does not wait for traffic.
TEST(PfLogger, StartsOnceAndStopsPromptlyOnAnIdleInterface) {
    if (::geteuid() != 0) GTEST_SKIP() << "live capture needs root";
    TempDir dir;
    auto logger = PfLogger::create(dir.path(), "lo");
    ASSERT_TRUE(logger);
    LogCapture logs;
    ASSERT_TRUE((*logger)->start());
    // A second start succeeds without starting another capture: "PfLogger has started" is logged
    // once.
    ASSERT_TRUE((*logger)->start());
    EXPECT_TRUE((*logger)->is_running());
    int started = 0;
    for (const auto& e : logs.events()) started += e.text == "PfLogger has started";
    EXPECT_EQ(started, 1);

    // Waiting longer than a read timeout makes stop happen on an interface that has seen no
    // traffic.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // past a read time-out
    const auto t0 = std::chrono::steady_clock::now();
    (*logger)->stop();
    // Stop must finish within 1.5 s instead of waiting for a packet.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
    EXPECT_FALSE((*logger)->is_running());
    const auto events = logs.events();
    ASSERT_GE(events.size(), 2u);
    // The capture loop's stop message comes just before PfLogger's own.
    EXPECT_EQ(events[events.size() - 2].text, "Packet capture stopping");
    EXPECT_EQ(events.back().text, "PfLogger has stopped");
}

}  // namespace
}  // namespace zelkor::pflogger
