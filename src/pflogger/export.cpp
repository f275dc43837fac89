/*
 * Turns stored pflog rows into a classic pcap file, either as bytes or as base64 text. The text
 * goes into a string or streams straight into a JSON string value. write_pcap writes the 24-byte
 * global header and, for each row, a 16-byte record header followed by the packet bytes found
 * after kRecordPrefix in the row's blob. It writes through ByteWriter or Base64Writer, so every
 * output gets the same layout. PflogSnapshot opens its own connection, begins a read transaction
 * and measures the selection before fetching, so the measured size and the fetched rows come from
 * one snapshot. pflog_build_bytes estimates the memory a build of that size needs.
 */
#include "pflogger/export.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "pflogger/record.hpp"

namespace zelkor::pflogger {

namespace {

constexpr std::uint32_t kPcapMagic = 0xa1b2c3d4;  // microsecond time stamps
constexpr std::size_t kGlobalHeader = 24;
constexpr std::size_t kRecordHeader = 16;

// Little-endian: the low byte comes first.
void append_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void append_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Reads four little-endian bytes. The caller checks that the blob is at least kRecordPrefix long.
std::uint32_t get_u32(const std::vector<std::uint8_t>& in, std::size_t at) {
    return static_cast<std::uint32_t>(in[at]) | static_cast<std::uint32_t>(in[at + 1]) << 8 |
           static_cast<std::uint32_t>(in[at + 2]) << 16 | static_cast<std::uint32_t>(in[at + 3]) << 24;
}

// The base64 text as a string of its own.
struct TextSink {
    std::string text;
    void append(std::string_view part) { text.append(part); }
};

// The base64 text as the parts of a JSON string value.
struct JsonStringSink {
    json::StreamWriter& w;
    void append(std::string_view part) { w.string_part(part); }
};

// Streams bytes into base64 text through a small staging buffer: the text is the only large
// buffer, and nothing is zero-filled before it is written.
template <class Sink>
class Base64Writer {
public:
    explicit Base64Writer(Sink& sink) : sink_(sink) {}

    // Copies into the stage and flushes each time it fills. For example, putting 20000 bytes
    // flushes 12288 of them, and 7712 stay staged until the next put or finish.
    void put(const std::uint8_t* data, std::size_t n) {
        while (n > 0) {
            const std::size_t take = std::min(n, kStage - staged_);
            std::memcpy(stage_ + staged_, data, take);
            staged_ += take;
            data += take;
            n -= take;
            if (staged_ == kStage) flush(kStage);
        }
    }
    void put_u16(std::uint16_t v) {
        const std::uint8_t b[2] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
        put(b, 2);
    }
    void put_u32(std::uint32_t v) {
        const std::uint8_t b[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                                   static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
        put(b, 4);
    }

    // Must be called once after the last put, or the staged tail is lost. Only this final block
    // can carry '=' padding.
    void finish() { flush(staged_); }

private:
    // 12288 bytes make 4096 whole groups, or 16384 characters with no padding, so the pieces
    // joined together form one valid base64 text.
    static constexpr std::size_t kStage = 3 * 4096;  // whole 3-byte groups: no padding inside

    void flush(std::size_t n) {
        if (n == 0) return;
        // The extra byte is for the terminating NUL that EVP_EncodeBlock writes.
        unsigned char out[kStage / 3 * 4 + 1];
        // The count returned leaves out that NUL.
        const int written = EVP_EncodeBlock(out, stage_, static_cast<int>(n));
        sink_.append(std::string_view(reinterpret_cast<const char*>(out), static_cast<std::size_t>(written)));
        staged_ = 0;
    }

    Sink& sink_;
    std::uint8_t stage_[kStage];
    std::size_t staged_ = 0;
};

// Writes the pcap file of `rows` into `out`, which offers put, put_u16 and put_u32.
template <class Out>
void write_pcap(Out& out, std::span<const PflogRow> rows) {
    out.put_u32(kPcapMagic);
    out.put_u16(2);
    out.put_u16(4);
    out.put_u32(0);  // thiszone
    out.put_u32(0);  // sigfigs
    out.put_u32(kPcapSnaplen);
    out.put_u32(kLinktypePflog);
    for (const auto& row : rows) {
        const auto& data = row.data;
        // Rows shorter than the prefix are skipped silently, so the file can hold fewer records
        // than there are rows.
        if (data.size() < kRecordPrefix) continue;
        const std::size_t present = data.size() - kRecordPrefix;
        // The captured length is the stored length capped by the bytes present. If the field says
        // 1500 but only 1000 bytes follow the prefix, 1000 are written.
        const std::size_t n = std::min<std::size_t>(get_u32(data, 16), present);
        out.put_u32(get_u32(data, 0));  // low 32 bits of the seconds
        out.put_u32(get_u32(data, 8));  // low 32 bits of the microseconds
        out.put_u32(static_cast<std::uint32_t>(n));
        // The original length is copied unchanged.
        out.put_u32(get_u32(data, 20));
        out.put(data.data() + kRecordPrefix, n);
    }
}

struct ByteWriter {
    std::vector<std::uint8_t>& bytes;
    void put(const std::uint8_t* data, std::size_t n) { bytes.insert(bytes.end(), data, data + n); }
    void put_u16(std::uint16_t v) { append_u16(bytes, v); }
    void put_u32(std::uint32_t v) { append_u32(bytes, v); }
};

std::size_t pcap_size(std::span<const PflogRow> rows) {
    std::size_t size = kGlobalHeader;
    // Counts each whole blob, which is at least what write_pcap emits for that row, so the
    // reservation never falls short.
    for (const auto& row : rows) size += kRecordHeader + row.data.size();
    return size;
}

}  // namespace

std::vector<std::uint8_t> build_pcap(std::span<const PflogRow> rows) {
    std::vector<std::uint8_t> out;
    out.reserve(pcap_size(rows));
    ByteWriter writer{out};
    write_pcap(writer, rows);
    return out;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    TextSink sink;
    // Four characters per started group of three bytes. For example, 10 bytes give 16 characters.
    sink.text.reserve((bytes.size() + 2) / 3 * 4);
    Base64Writer writer(sink);
    writer.put(bytes.data(), bytes.size());
    writer.finish();
    return std::move(sink.text);
}

std::string build_pcap_base64(std::span<const PflogRow> rows) {
    // No rows gives empty text, not a file holding only a header.
    if (rows.empty()) return {};
    TextSink sink;
    sink.text.reserve((pcap_size(rows) + 2) / 3 * 4);
    Base64Writer writer(sink);
    write_pcap(writer, rows);
    writer.finish();
    return std::move(sink.text);
}

void write_pcap_base64(json::StreamWriter& w, std::span<const PflogRow> rows) {
    w.begin_string();
    // With no rows, the JSON value is an empty string.
    if (!rows.empty()) {
        JsonStringSink sink{w};
        Base64Writer writer(sink);
        write_pcap(writer, rows);
        writer.finish();
    }
    w.end_string();
}

Result<std::vector<PflogRow>> fetch_pflog_rows(const std::string& db_file, std::uint64_t limit, std::uint64_t ts_start,
                                               std::uint64_t ts_finish) {
    auto db = open_pflog_db(db_file);
    if (!db) return tl::unexpected(std::move(db.error()));
    return query_packets(*db, static_cast<std::int64_t>(limit), static_cast<std::int64_t>(ts_start),
                         static_cast<std::int64_t>(ts_finish));
}

Result<std::unique_ptr<PflogSnapshot>> PflogSnapshot::open(const std::string& db_file, std::uint64_t limit,
                                                            std::uint64_t ts_start, std::uint64_t ts_finish) {
    auto db = open_pflog_db(db_file);
    if (!db) return tl::unexpected(std::move(db.error()));
    std::unique_ptr<PflogSnapshot> snapshot(new PflogSnapshot(std::move(*db), static_cast<std::int64_t>(limit),
                                                              static_cast<std::int64_t>(ts_start),
                                                              static_cast<std::int64_t>(ts_finish)));
    try {
        // A negative cache_size is measured in KiB, hence the division by 1024.
        snapshot->db_.exec(fmt::format("PRAGMA cache_size = -{}", kSnapshotCacheBytes / 1024));
        // A deferred BEGIN takes no snapshot until the first read, which is measure_packets just
        // below.
        snapshot->db_.exec("BEGIN");
        snapshot->open_ = true;
    } catch (const std::exception& e) {
        return fail(Error(e.what()));
    }
    // The first read of the transaction fixes its snapshot.
    auto size = measure_packets(snapshot->db_, snapshot->limit_, snapshot->ts_start_, snapshot->ts_finish_);
    if (!size) return tl::unexpected(std::move(size.error()));
    snapshot->size_ = *size;
    return snapshot;
}

PflogSnapshot::~PflogSnapshot() {
    if (!open_) return;
    try {
        db_.exec("ROLLBACK");
    } catch (const std::exception&) {
        // Closing the connection ends the transaction all the same.
    }
}

// Commits after the first read. A second fetch runs outside the transaction and may see newer
// rows.
Result<std::vector<PflogRow>> PflogSnapshot::fetch() {
    auto rows = query_packets(db_, limit_, ts_start_, ts_finish_);
    if (open_) {
        open_ = false;
        try {
            db_.exec("COMMIT");
        } catch (const std::exception&) {
            // Nothing was written: the rows read stand.
        }
    }
    return rows;
}

std::size_t pflog_build_bytes(const PacketsSize& size) {
    // The rows (their packets and rules, each in a buffer of its own), the pcap records they make
    // and that file's base64 text, its JSON quotes included, beside the connection that reads them.
    const std::size_t pcap = kGlobalHeader + size.rows * kRecordHeader + size.bytes;
    // For example, 100 rows with 50000 bytes make a pcap of 24 + 1600 + 50000 = 51624 bytes. Its
    // base64 text is 51626 / 3 * 4 = 68832 characters, plus 2 for the quotes.
    return kSnapshotConnectionBytes + size.rows * (sizeof(PflogRow) + 32) + size.bytes + (pcap + 2) / 3 * 4 + 2;
}

Result<std::string> fetch_pflog_pcap(const std::string& db_file, std::uint64_t limit, std::uint64_t ts_start,
                                     std::uint64_t ts_finish) {
    auto rows = fetch_pflog_rows(db_file, limit, ts_start, ts_finish);
    if (!rows) return tl::unexpected(std::move(rows.error()));
    // Reads without a snapshot transaction, straight from a fresh connection.
    return build_pcap_base64(*rows);
}

}  // namespace zelkor::pflogger
