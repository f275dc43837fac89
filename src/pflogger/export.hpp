#pragma once
// "edge-get-pfloggs": the rows of a time range as one classic pcap file (link type 117, pflog),
// base64-encoded.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "json/stream.hpp"
#include "pflogger/db.hpp"
#include "utils/error.hpp"

namespace zelkor::pflogger {

inline constexpr std::uint32_t kPcapSnaplen = 65535;
inline constexpr std::uint32_t kLinktypePflog = 117;

// The pcap bytes: the global header and one record per row; rows whose record is shorter than
// its prefix are skipped, a record shorter than its captured length is cut to the bytes present.
std::vector<std::uint8_t> build_pcap(std::span<const PflogRow> rows);

// Standard alphabet, "=" padding, no line breaks.
std::string base64_encode(std::span<const std::uint8_t> bytes);

// The empty text when there are no rows (no file header either).
std::string build_pcap_base64(std::span<const PflogRow> rows);

// The same text written as a JSON string value straight into the reply's text.
void write_pcap_base64(json::StreamWriter& w, std::span<const PflogRow> rows);

// Opens its own connection to `db_file` and queries. The unsigned request values are taken as
// signed: 2^63 and above count as absent bounds and as the default limit.
Result<std::vector<PflogRow>> fetch_pflog_rows(const std::string& db_file, std::uint64_t limit, std::uint64_t ts_start,
                                               std::uint64_t ts_finish);
// The rows of one query read in two steps on one snapshot of the database (its own connection, a
// read transaction; the capture thread writes on meanwhile): their size first, then the rows, which
// are those that were measured. A query makes room for the rows between the two steps.
class PflogSnapshot {
public:
    static Result<std::unique_ptr<PflogSnapshot>> open(const std::string& db_file, std::uint64_t limit,
                                                       std::uint64_t ts_start, std::uint64_t ts_finish);
    ~PflogSnapshot();
    PflogSnapshot(const PflogSnapshot&) = delete;
    PflogSnapshot& operator=(const PflogSnapshot&) = delete;

    const PacketsSize& size() const { return size_; }
    // The rows measured; ends the snapshot.
    Result<std::vector<PflogRow>> fetch();

private:
    PflogSnapshot(SQLite::Database db, std::int64_t limit, std::int64_t ts_start, std::int64_t ts_finish)
        : db_(std::move(db)), limit_(limit), ts_start_(ts_start), ts_finish_(ts_finish) {}

    SQLite::Database db_;
    std::int64_t limit_;
    std::int64_t ts_start_;
    std::int64_t ts_finish_;
    PacketsSize size_;
    bool open_ = false;
};

// The page cache of a snapshot's connection, at most: the rows are read twice (measured, then
// fetched), and the second read finds what the first left in the system's file cache. SQLite's
// default, 2 MB a connection, made each export in flight hold that much beside its rows.
inline constexpr std::size_t kSnapshotCacheBytes = 256u << 10;
// What a snapshot's connection holds besides its rows: its page cache, the schema and statements.
inline constexpr std::size_t kSnapshotConnectionBytes = kSnapshotCacheBytes + (256u << 10);

// What the rows of `size` and their reply (the pcap file's base64 text) hold at most while built,
// the snapshot's connection included.
std::size_t pflog_build_bytes(const PacketsSize& size);

// The rows of fetch_pflog_rows, encoded.
Result<std::string> fetch_pflog_pcap(const std::string& db_file, std::uint64_t limit, std::uint64_t ts_start,
                                     std::uint64_t ts_finish);

}  // namespace zelkor::pflogger
