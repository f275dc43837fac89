#pragma once
// The packet-log database: one SQLite file with the table "pf_log", written by the capture
// thread through its own connection and read by every query through a fresh one.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "utils/error.hpp"

namespace zelkor::pflogger {

inline constexpr std::string_view kDbTarget = "zelkor_edge_daemon::pflogger::db";
inline constexpr std::string_view kDbFileName = "zelkor_edge_pflog.db";
inline constexpr std::string_view kTable = "pf_log";
// Most rows one query returns; also the count for a limit of 0, a negative one or a larger one.
inline constexpr std::int64_t kMaxQueryRows = 3000;
// How long a statement waits for a lock held by another connection.
inline constexpr int kBusyTimeoutMs = 5000;

// "{db_dir}/zelkor_edge_pflog.db", or the bare file name for an empty directory text.
std::string pflog_db_file(std::string_view db_dir);

struct PflogRow {
    std::int64_t id = 0;
    std::int64_t timestamp = 0;
    std::vector<std::uint8_t> data;
    std::int64_t incarnation = 0;
    std::optional<std::string> rule;  // none for SQL NULL

    bool operator==(const PflogRow&) const = default;
};

// Opens (or creates, mode 0600: the rows hold whole packets) the file with its journal settings
// and the table; "Failed to open database: {path}" with the library's error as its cause.
Result<SQLite::Database> open_pflog_db(const std::string& path);

Status insert_packet(SQLite::Database& db, std::int64_t timestamp, std::span<const std::uint8_t> data,
                     std::int64_t incarnation, std::string_view rule);

// Deletes every row whose timestamp is at or before `cutoff`.
Status delete_packets_before(SQLite::Database& db, std::int64_t cutoff);

// Bounds of 0 or below count as absent; see the statement table in db.cpp for which rows come back.
// Rows are always in ascending id order.
Result<std::vector<PflogRow>> query_packets(SQLite::Database& db, std::int64_t limit, std::int64_t ts_start,
                                            std::int64_t ts_finish);

// What query_packets with the same arguments gives on the same snapshot: its rows, and the bytes of
// their packets and rule texts.
struct PacketsSize {
    std::size_t rows = 0;
    std::size_t bytes = 0;
};
Result<PacketsSize> measure_packets(SQLite::Database& db, std::int64_t limit, std::int64_t ts_start,
                                    std::int64_t ts_finish);

// Columns 0 to 4 of the current row; a column of another SQL type is an error.
Result<PflogRow> map_pflog_row(const SQLite::Statement& row);

// Rows of the capture thread, written in transactions of up to `max_rows` with one prepared
// statement: a transaction per packet with full synchronisation caps ingest far below pf's
// logging bursts. `add` opens a transaction when none is open; `commit` ends it.
class PacketBatch {
public:
    static constexpr std::size_t kMaxRows = 1000;

    explicit PacketBatch(SQLite::Database& db);

    Status add(std::int64_t timestamp, std::span<const std::uint8_t> data, std::int64_t incarnation);
    Status commit();
    std::size_t pending() const { return pending_; }
    bool full() const { return pending_ >= kMaxRows; }

    // An open transaction is rolled back: rows not committed were never confirmed to anybody.
    ~PacketBatch();
    PacketBatch(const PacketBatch&) = delete;
    PacketBatch& operator=(const PacketBatch&) = delete;

private:
    SQLite::Database& db_;
    std::optional<SQLite::Statement> insert_;
    bool open_ = false;
    std::size_t pending_ = 0;
};

}  // namespace zelkor::pflogger
