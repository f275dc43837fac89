#include <sys/stat.h>

#include <filesystem>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../support/temp_dir.hpp"
#include "pflogger/db.hpp"

namespace zelkor::pflogger {
namespace {

using testing::TempDir;

std::vector<std::uint8_t> bytes(std::initializer_list<int> b) { return std::vector<std::uint8_t>(b.begin(), b.end()); }

std::vector<std::int64_t> ids(const std::vector<PflogRow>& rows) {
    std::vector<std::int64_t> out;
    for (const auto& r : rows) out.push_back(r.id);
    return out;
}

std::int64_t count_rows(SQLite::Database& db) {
    return db.execAndGet("SELECT count(*) FROM pf_log").getInt64();
}

TEST(PflogDb, FileNameFollowsTheDirectory) {
    EXPECT_EQ(pflog_db_file("/var/db"), "/var/db/zelkor_edge_pflog.db");
    EXPECT_EQ(pflog_db_file(""), "zelkor_edge_pflog.db");
}

TEST(PflogDb, OpenCreatesAPrivateFileAndKeepsRowsAcrossOpens) {
    TempDir dir;
    const auto path = pflog_db_file(dir.path());
    {
        auto db = open_pflog_db(path);
        ASSERT_TRUE(db) << db.error().message;
        EXPECT_EQ(db->execAndGet("PRAGMA journal_mode").getString(), "wal");
        EXPECT_EQ(db->execAndGet("PRAGMA synchronous").getInt(), 2);  // FULL
        ASSERT_TRUE(insert_packet(*db, 100, bytes({1, 2, 3}), 7, ""));
    }
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto again = open_pflog_db(path);
    ASSERT_TRUE(again);
    auto rows = query_packets(*again, 0, 0, 0);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->front(), (PflogRow{1, 100, bytes({1, 2, 3}), 7, std::string()}));
    // The journal files never have wider permissions than the database.
    ASSERT_EQ(::stat((path + "-wal").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(PflogDb, MissingDirectoryNamesTheFullPath) {
    TempDir dir;
    const auto path = dir.path() + "/missing/zelkor_edge_pflog.db";
    auto db = open_pflog_db(path);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().message, "Failed to open database: " + path);
    ASSERT_EQ(db.error().causes.size(), 1u);
}

TEST(PflogDb, PurgeDeletesRowsAtTheCutoff) {
    TempDir dir;
    auto db = open_pflog_db(pflog_db_file(dir.path()));
    ASSERT_TRUE(db);
    for (std::int64_t ts : {999, 1000, 1001}) ASSERT_TRUE(insert_packet(*db, ts, bytes({0}), 1, ""));
    ASSERT_TRUE(delete_packets_before(*db, 1000));
    auto rows = query_packets(*db, 0, 0, 0);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->front().timestamp, 1001);
}

TEST(PflogDb, QueryForms) {
    TempDir dir;
    auto db = open_pflog_db(pflog_db_file(dir.path()));
    ASSERT_TRUE(db);
    // Ids 1..10 with timestamps 100, 110, ..., 190.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(insert_packet(*db, 100 + 10 * i, bytes({i}), i, ""));
    const std::vector<std::int64_t> all = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    const struct {
        std::int64_t limit, ts_start, ts_finish;
        std::vector<std::int64_t> want;
    } cases[] = {
        {0, 0, 0, all},              // no bounds, default limit
        {-5, 0, 0, all},             // a negative limit is the default
        {5000, 0, 0, all},           // so is one above it
        {3, 0, 0, {8, 9, 10}},       // the newest rows, oldest first
        {1, 0, 0, {10}},             //
        {3, 0, 150, {4, 5, 6}},      // the newest up to ts_finish
        {3, 130, 0, {4, 5, 6}},      // the oldest from ts_start on
        {3, 120, 170, {3, 4, 5}},    // the oldest of the range
        {0, 120, 120, {3}},          // both bounds inclusive
        {0, 170, 120, {}},           // an empty range
        {0, -1, -1, all},            // negative bounds count as absent
        {0, 0, 99, {}},              //
        {0, 191, 0, {}},             //
    };
    for (const auto& c : cases) {
        auto rows = query_packets(*db, c.limit, c.ts_start, c.ts_finish);
        ASSERT_TRUE(rows) << rows.error().message;
        EXPECT_EQ(ids(*rows), c.want) << fmt::format("limit {} ts_start {} ts_finish {}", c.limit, c.ts_start,
                                                     c.ts_finish);
    }
}

TEST(PflogDb, LimitNeverExceedsThreeThousand) {
    TempDir dir;
    auto db = open_pflog_db(pflog_db_file(dir.path()));
    ASSERT_TRUE(db);
    PacketBatch batch(*db);
    for (int i = 0; i < 3005; ++i) {
        ASSERT_TRUE(batch.add(i, bytes({1}), 0));
        if (batch.full()) {
            ASSERT_TRUE(batch.commit());
        }
    }
    ASSERT_TRUE(batch.commit());
    for (std::int64_t limit : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{3000}, std::int64_t{3001}, INT64_MAX}) {
        auto rows = query_packets(*db, limit, 0, 0);
        ASSERT_TRUE(rows);
        ASSERT_EQ(rows->size(), 3000u) << limit;
        EXPECT_EQ(rows->front().id, 6);
        EXPECT_EQ(rows->back().id, 3005);
    }
    auto oldest = query_packets(*db, 5000, 1, 0);
    ASSERT_TRUE(oldest);
    ASSERT_EQ(oldest->size(), 3000u);
    EXPECT_EQ(oldest->front().id, 2);  // timestamp 1 on
}

TEST(PflogDb, RowsOfAnotherTypeFailTheQuery) {
    TempDir dir;
    auto db = open_pflog_db(pflog_db_file(dir.path()));
    ASSERT_TRUE(db);
    db->exec("INSERT INTO pf_log (timestamp, data, incarnation, rule) VALUES (5, x'01', 1, NULL)");
    auto ok = query_packets(*db, 0, 0, 0);
    ASSERT_TRUE(ok);
    ASSERT_EQ(ok->size(), 1u);
    EXPECT_EQ(ok->front().rule, std::nullopt);

    db->exec("INSERT INTO pf_log (timestamp, data, incarnation, rule) VALUES ('late', x'01', 1, '')");
    auto bad = query_packets(*db, 0, 0, 0);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "Invalid column type Text at index: 1, name: timestamp");
}

TEST(PflogDb, BatchRowsAppearToOthersOnlyWhenCommitted) {
    TempDir dir;
    const auto path = pflog_db_file(dir.path());
    auto writer = open_pflog_db(path);
    auto reader = open_pflog_db(path);
    ASSERT_TRUE(writer && reader);
    {
        PacketBatch batch(*writer);
        ASSERT_TRUE(batch.add(1, bytes({1}), 4));
        ASSERT_TRUE(batch.add(2, bytes({2}), 5));
        EXPECT_EQ(batch.pending(), 2u);
        EXPECT_EQ(count_rows(*reader), 0);
        ASSERT_TRUE(batch.commit());
        EXPECT_EQ(batch.pending(), 0u);
        EXPECT_EQ(count_rows(*reader), 2);
        ASSERT_TRUE(batch.add(3, bytes({3}), 6));
        // Dropped without a commit: the open transaction is rolled back.
    }
    EXPECT_EQ(count_rows(*reader), 2);
    auto rows = query_packets(*reader, 0, 0, 0);
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->back(), (PflogRow{2, 2, bytes({2}), 5, std::string()}));
    // The writer goes on with a fresh batch on the same connection.
    PacketBatch next(*writer);
    ASSERT_TRUE(next.add(4, bytes({4}), 6));
    ASSERT_TRUE(next.commit());
    EXPECT_EQ(count_rows(*reader), 3);
}

}  // namespace
}  // namespace zelkor::pflogger
