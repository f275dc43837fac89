/*
 * Opens the packet-log SQLite file and reads and writes its rows. The file is first created with
 * mode 0600, then opened with WAL and full-sync settings, and the table is created if missing.
 * Rows are written one at a time by insert_packet, or in PacketBatch transactions that reuse one
 * prepared statement, and delete_packets_before purges them by timestamp. Reads go through
 * select_packets, which picks one of four statements from the bounds given. query_packets maps
 * each row with map_pflog_row and turns newest-first results round. measure_packets wraps the same
 * statement in a count and byte total, so its figures describe the rows query_packets would
 * return.
 */
#include "pflogger/db.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <SQLiteCpp/Exception.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include "utils/log.hpp"

namespace zelkor::pflogger {

namespace {

// These run as one exec. WAL lets a reading connection keep its snapshot while the capture
// connection writes, and the checkpoint and size settings keep the write-ahead file short.
constexpr const char* kSettings =
    "PRAGMA journal_mode = WAL;"
    "PRAGMA synchronous = FULL;"
    "PRAGMA journal_size_limit = 1000000;"
    "PRAGMA wal_autocheckpoint = 100;";

// Filled with kTable. The column order gives the indexes 0 to 4 that map_pflog_row expects from
// SELECT *, and rule is the only column that may be NULL.
constexpr const char* kCreateTemplate =
    "CREATE TABLE IF NOT EXISTS {} ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "timestamp BIGINT NOT NULL, "
    "data BLOB NOT NULL, "
    "incarnation BIGINT NOT NULL, "
    "rule TEXT)";

// Names the table literally, so it must stay in step with kTable.
constexpr const char* kInsert =
    "INSERT INTO pf_log (timestamp, data, incarnation, rule) VALUES (?1, ?2, ?3, ?4)";

// SQLite creates a missing file with 0644 less the umask, and its journal files take the mode of
// the main file; the packets inside are nobody else's business.
Status create_private_file(const std::string& path) {
    // Empty names, "file:" URIs (the database is opened with OPEN_URI) and ":memory:" are not
    // plain paths, so they are left to SQLite.
    if (path.empty() || path.rfind("file:", 0) == 0 || path == ":memory:") return {};
    // O_EXCL makes this fail with EEXIST on an existing file, so an existing file keeps its mode.
    // O_NOFOLLOW refuses a symlink in the last path component.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
        ::close(fd);
        return {};
    }
    if (errno == EEXIST) return {};
    return fail(errno_text(errno));
}

Error sqlite_error(const std::exception& e) { return Error(e.what()); }

const char* column_type_name(int type) {
    switch (type) {
        case SQLITE_INTEGER: return "Integer";
        case SQLITE_FLOAT: return "Real";
        case SQLITE_TEXT: return "Text";
        case SQLITE_BLOB: return "Blob";
        default: return "Null";
    }
}

Error column_type_error(const SQLite::Column& column, int index) {
    return Error(fmt::format("Invalid column type {} at index: {}, name: {}", column_type_name(column.getType()),
                             index, column.getName()));
}

}  // namespace

std::string pflog_db_file(std::string_view db_dir) {
    if (db_dir.empty()) return std::string(kDbFileName);
    return fmt::format("{}/{}", db_dir, kDbFileName);
}

Result<SQLite::Database> open_pflog_db(const std::string& path) {
    const std::string open_failed = fmt::format("Failed to open database: {}", path);
    // Because the file exists before SQLite opens it, SQLite never creates it with its default
    // mode, and the journal files then copy its 0600.
    if (auto created = create_private_file(path); !created) {
        return fail(Error(open_failed, created.error().message));
    }
    std::optional<SQLite::Database> db;
    try {
        // NOMUTEX relies on each connection being used by one thread at a time. kBusyTimeoutMs
        // sets how long a statement waits for another connection's lock.
        db.emplace(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_URI | SQLite::OPEN_NOMUTEX,
                   kBusyTimeoutMs);
    } catch (const std::exception& e) {
        return fail(Error(open_failed, e.what()));
    }
    try {
        db->exec(kSettings);
        db->exec(fmt::format(fmt::runtime(kCreateTemplate), kTable));
    } catch (const std::exception& e) {
        // Errors from the settings or the table carry only the library's text, without the "Failed
        // to open database" prefix.
        return fail(sqlite_error(e));
    }
    log::info(kDbTarget, "Database initialized: {}", path);
    return std::move(*db);
}

Status insert_packet(SQLite::Database& db, std::int64_t timestamp, std::span<const std::uint8_t> data,
                     std::int64_t incarnation, std::string_view rule) {
    try {
        // Prepares a new statement on every call, unlike PacketBatch, which prepares one and
        // reuses it.
        SQLite::Statement insert(db, kInsert);
        insert.bind(1, static_cast<std::int64_t>(timestamp));
        insert.bind(2, data.data(), static_cast<int>(data.size()));
        insert.bind(3, static_cast<std::int64_t>(incarnation));
        // An empty rule is stored as empty text, not as NULL.
        insert.bind(4, std::string(rule));
        insert.exec();
    } catch (const std::exception& e) {
        return fail(sqlite_error(e));
    }
    return {};
}

Status delete_packets_before(SQLite::Database& db, std::int64_t cutoff) {
    try {
        // Inclusive: with a cutoff of 1000, a row stamped 1000 is deleted.
        SQLite::Statement del(db, fmt::format("DELETE FROM {} WHERE timestamp <= ?1", kTable));
        del.bind(1, static_cast<std::int64_t>(cutoff));
        del.exec();
    } catch (const std::exception& e) {
        return fail(sqlite_error(e));
    }
    return {};
}

// Types are checked, not coerced. For example, a timestamp stored as text gives "Invalid column
// type Text at index: 1, name: timestamp".
Result<PflogRow> map_pflog_row(const SQLite::Statement& row) {
    PflogRow out;
    const auto integer = [&](int index, std::int64_t& field) -> Status {
        const SQLite::Column column = row.getColumn(index);
        if (column.getType() != SQLITE_INTEGER) return fail(column_type_error(column, index));
        field = column.getInt64();
        return {};
    };
    if (auto st = integer(0, out.id); !st) return tl::unexpected(st.error());
    if (auto st = integer(1, out.timestamp); !st) return tl::unexpected(st.error());
    {
        const SQLite::Column column = row.getColumn(2);
        if (column.getType() != SQLITE_BLOB) return fail(column_type_error(column, 2));
        const auto* bytes = static_cast<const std::uint8_t*>(column.getBlob());
        // A zero-length blob can give a null pointer. With a byte count of 0 the range is empty,
        // and data stays empty.
        out.data.assign(bytes, bytes + column.getBytes());
    }
    if (auto st = integer(3, out.incarnation); !st) return tl::unexpected(st.error());
    {
        const SQLite::Column column = row.getColumn(4);
        // NULL leaves rule empty and text fills it. Any other type is an error.
        if (column.getType() == SQLITE_TEXT) {
            out.rule = column.getString();
        } else if (!column.isNull()) {
            return fail(column_type_error(column, 4));
        }
    }
    return out;
}

namespace {

// The statement selecting the rows of a query, with `columns`, and its parameters.
struct PacketSelection {
    std::string sql;
    std::vector<std::int64_t> params;
    bool newest_first = false;
};

PacketSelection select_packets(std::string_view columns, std::int64_t rows, std::int64_t ts_start,
                               std::int64_t ts_finish) {
    // A bound of 0 or below counts as absent.
    const bool has_start = ts_start > 0;
    const bool has_finish = ts_finish > 0;
    const std::string base = fmt::format("SELECT {} FROM {}", columns, kTable);

    // Without a lower bound the newest rows are wanted: they are selected newest first and turned
    // round here, which gives the rows of "SELECT * FROM (... ORDER BY id DESC LIMIT n) ORDER BY id
    // ASC" without SQLite copying every row into a temporary b-tree for the outer sort. With a
    // lower bound, the oldest rows from that bound on, in id order.
    PacketSelection s;
    // For example, a limit of 0 with no bounds gives "... ORDER BY id DESC LIMIT ?1" with the
    // parameters {3000}.
    if (!has_start && !has_finish) {
        s.sql = fmt::format("{} ORDER BY id DESC LIMIT ?1", base);
        s.params = {rows};
        s.newest_first = true;
    } else if (!has_start) {
        s.sql = fmt::format("{} WHERE timestamp <= ?1 ORDER BY id DESC LIMIT ?2", base);
        s.params = {ts_finish, rows};
        s.newest_first = true;
    } else if (!has_finish) {
        s.sql = fmt::format("{} WHERE timestamp >= ?1 ORDER BY id ASC LIMIT ?2", base);
        s.params = {ts_start, rows};
    } else {
        // BETWEEN includes both ends. If the start is after the finish, no rows come back.
        s.sql = fmt::format("{} WHERE timestamp BETWEEN ?1 AND ?2 ORDER BY id ASC LIMIT ?3", base);
        s.params = {ts_start, ts_finish, rows};
    }
    return s;
}

// A limit of 50 stays 50. Limits of 0, -5 or 5000 all become 3000.
std::int64_t rows_wanted(std::int64_t limit) { return (limit >= 1 && limit <= kMaxQueryRows) ? limit : kMaxQueryRows; }

}  // namespace

Result<PacketsSize> measure_packets(SQLite::Database& db, std::int64_t limit, std::int64_t ts_start,
                                    std::int64_t ts_finish) {
    // Only the columns whose sizes are counted are selected.
    const PacketSelection inner = select_packets("data, rule", rows_wanted(limit), ts_start, ts_finish);
    const std::string sql =
        fmt::format("SELECT COUNT(*), TOTAL(LENGTH(data)) + TOTAL(LENGTH(rule)) FROM ({})", inner.sql);
    try {
        SQLite::Statement select(db, sql);
        for (std::size_t i = 0; i < inner.params.size(); ++i) {
            select.bind(static_cast<int>(i + 1), inner.params[i]);
        }
        PacketsSize size;
        // An aggregate query yields exactly one row. The check only guards the read.
        if (select.executeStep()) {
            size.rows = static_cast<std::size_t>(select.getColumn(0).getInt64());
            // TOTAL returns a floating-point value, so it is read as a double.
            size.bytes = static_cast<std::size_t>(select.getColumn(1).getDouble());
        }
        return size;
    } catch (const std::exception& e) {
        return fail(sqlite_error(e));
    }
}

Result<std::vector<PflogRow>> query_packets(SQLite::Database& db, std::int64_t limit, std::int64_t ts_start,
                                            std::int64_t ts_finish) {
    const std::int64_t rows = rows_wanted(limit);
    const PacketSelection selection = select_packets("*", rows, ts_start, ts_finish);
    const std::string& sql = selection.sql;
    const std::vector<std::int64_t>& params = selection.params;
    const bool newest_first = selection.newest_first;

    std::vector<PflogRow> out;
    // Reserves room for the full row count even when fewer rows come back, up to 3000 slots.
    out.reserve(static_cast<std::size_t>(rows));
    try {
        SQLite::Statement select(db, sql);
        for (std::size_t i = 0; i < params.size(); ++i) {
            select.bind(static_cast<int>(i + 1), static_cast<std::int64_t>(params[i]));
        }
        while (select.executeStep()) {
            auto row = map_pflog_row(select);
            // One mistyped row fails the whole query, and no partial rows are returned.
            if (!row) return tl::unexpected(std::move(row.error()));
            out.push_back(std::move(*row));
        }
    } catch (const std::exception& e) {
        return fail(sqlite_error(e));
    }
    // For example, the ids 10, 9, 8 are read and returned as 8, 9, 10.
    if (newest_first) std::reverse(out.begin(), out.end());
    return out;
}

PacketBatch::PacketBatch(SQLite::Database& db) : db_(db) {}

PacketBatch::~PacketBatch() {
    if (!open_) return;
    try {
        // The reused insert statement is reset before the transaction is rolled back.
        insert_.reset();
        db_.exec("ROLLBACK");
    } catch (const std::exception&) {
        // The connection is closed next; SQLite drops the open transaction with it.
    }
}

Status PacketBatch::add(std::int64_t timestamp, std::span<const std::uint8_t> data, std::int64_t incarnation) {
    try {
        // Prepared once, on the first add, and reused for every later row.
        if (!insert_) insert_.emplace(db_, kInsert);
        if (!open_) {
            // Taking the write lock up front lets the busy time-out apply to the whole batch.
            db_.exec("BEGIN IMMEDIATE");
            open_ = true;
        }
        insert_->bind(1, static_cast<std::int64_t>(timestamp));
        insert_->bind(2, data.data(), static_cast<int>(data.size()));
        insert_->bind(3, static_cast<std::int64_t>(incarnation));
        // Captured rows get empty rule text, never NULL.
        insert_->bind(4, "");
        insert_->exec();
        // The reset lets the next add bind and run the statement again. If exec throws, the
        // transaction stays open and pending_ is unchanged.
        insert_->reset();
        ++pending_;
    } catch (const std::exception& e) {
        return fail(sqlite_error(e));
    }
    return {};
}

Status PacketBatch::commit() {
    // With nothing open, commit succeeds and does nothing.
    if (!open_) return {};
    try {
        db_.exec("COMMIT");
    } catch (const std::exception& e) {
        return fail(sqlite_error(e));
    }
    // A failed COMMIT leaves open_ and pending_ set, so the destructor rolls the rows back later.
    open_ = false;
    pending_ = 0;
    return {};
}

}  // namespace zelkor::pflogger
