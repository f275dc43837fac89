// The packet log's two hot paths beside their floors: capture into SQLite (a savefile read through
// the capture loop, so libpcap, the record encoding and the batched inserts are all in it) beside a
// bare batched insert of the same rows, and the export of 3,000 rows beside a select of the same
// rows plus base64. The database has the daemon's journal settings; argument 0 puts it on disk
// (/var/tmp), 1 in memory (/dev/shm).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include "pflogger/capture.hpp"
#include "pflogger/db.hpp"
#include "pflogger/export.hpp"
#include "pflogger/record.hpp"

namespace {

using namespace zelkor::pflogger;

constexpr int kPackets = 100000;
constexpr std::int64_t kFirstSecond = 4000000000;  // far from the purge cutoff

// On disk (/var/tmp), or in memory (/dev/shm) to tell the commits' synchronisation from the rest.
class ScratchDir {
public:
    explicit ScratchDir(bool in_memory = false) {
        std::string tmpl = in_memory ? "/dev/shm/zelkor-bench-XXXXXX" : "/var/tmp/zelkor-bench-XXXXXX";
        if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A pflog frame: a 64-byte header (length 61, AF_INET, pass) and a 40-byte IPv4/TCP packet.
std::vector<std::uint8_t> frame(std::size_t payload, int i) {
    std::vector<std::uint8_t> f(64 + 40 + payload, 0);
    f[0] = 61;
    f[1] = 2;
    for (std::size_t k = 64; k < f.size(); ++k) f[k] = static_cast<std::uint8_t>(i + k);
    return f;
}

std::vector<PflogRow> make_rows(int n, std::size_t payload) {
    std::vector<PflogRow> rows;
    rows.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        const auto f = frame(payload, i);
        const auto len = static_cast<std::uint32_t>(f.size());
        rows.push_back({i + 1, kFirstSecond + i / 1000, encode_packet_record(kFirstSecond + i / 1000, i % 1000, len, len, f),
                        1, std::string()});
    }
    return rows;
}

const std::vector<PflogRow>& capture_rows() {
    static const auto rows = make_rows(kPackets, 0);
    return rows;
}

std::string write_savefile(const std::string& dir) {
    const auto bytes = build_pcap(capture_rows());
    const std::string path = dir + "/in.pcap";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path;
}

void remove_db(const std::string& file) {
    for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((file + suffix).c_str());
}

void BM_CaptureIngest(benchmark::State& state) {
    ScratchDir dir(state.range(0) == 1);
    const auto savefile = write_savefile(dir.path());
    const auto file = pflog_db_file(dir.path());
    std::atomic<std::uint64_t> incarnation{1};
    int stop[2];
    if (::pipe2(stop, O_CLOEXEC | O_NONBLOCK) != 0) return state.SkipWithError("pipe");
    for (auto _ : state) {
        state.PauseTiming();
        remove_db(file);
        auto db = open_pflog_db(file);
        char err[PCAP_ERRBUF_SIZE];
        pcap_t* p = pcap_open_offline(savefile.c_str(), err);
        state.ResumeTiming();
        auto ended = capture_loop(*db, p, incarnation, stop[0]);
        state.PauseTiming();
        pcap_close(p);
        if (db->execAndGet("SELECT count(*) FROM pf_log").getInt() != kPackets) state.SkipWithError("rows missing");
        state.ResumeTiming();
        benchmark::DoNotOptimize(ended);
    }
    ::close(stop[0]);
    ::close(stop[1]);
    state.SetItemsProcessed(state.iterations() * kPackets);
}
BENCHMARK(BM_CaptureIngest)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();

// The floor: the same records, already encoded, in transactions of 1,000 with one statement.
void BM_BareBatchedInsert(benchmark::State& state) {
    ScratchDir dir(state.range(0) == 1);
    const auto file = pflog_db_file(dir.path());
    const auto& rows = capture_rows();
    for (auto _ : state) {
        state.PauseTiming();
        remove_db(file);
        auto db = open_pflog_db(file);
        state.ResumeTiming();
        SQLite::Statement insert(*db, "INSERT INTO pf_log (timestamp, data, incarnation, rule) VALUES (?1, ?2, ?3, ?4)");
        for (std::size_t i = 0; i < rows.size(); i += PacketBatch::kMaxRows) {
            db->exec("BEGIN IMMEDIATE");
            for (std::size_t k = i; k < std::min(rows.size(), i + PacketBatch::kMaxRows); ++k) {
                insert.bind(1, static_cast<std::int64_t>(rows[k].timestamp));
                insert.bind(2, rows[k].data.data(), static_cast<int>(rows[k].data.size()));
                insert.bind(3, static_cast<std::int64_t>(1));
                insert.bind(4, "");
                insert.exec();
                insert.reset();
            }
            db->exec("COMMIT");
        }
    }
    state.SetItemsProcessed(state.iterations() * kPackets);
}
BENCHMARK(BM_BareBatchedInsert)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();

// 3,000 rows of frames with `payload` bytes after the headers.
std::string export_db(const std::string& dir, std::size_t payload) {
    const auto file = pflog_db_file(dir);
    auto db = open_pflog_db(file);
    PacketBatch batch(*db);
    for (const auto& row : make_rows(3000, payload)) {
        (void)batch.add(row.timestamp, row.data, row.incarnation);
        if (batch.full()) (void)batch.commit();
    }
    (void)batch.commit();
    return file;
}

void BM_Export3000(benchmark::State& state) {
    ScratchDir dir;
    const auto file = export_db(dir.path(), static_cast<std::size_t>(state.range(0)));
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto text = fetch_pflog_pcap(file, 3000, 0, 0);
        if (!text) return state.SkipWithError(text.error().message.c_str());
        bytes = text->size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["base64_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Export3000)->Arg(0)->Arg(1400)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();

// The floor: a plain connection, a select of the same rows, the records gathered and base64-encoded.
void BM_SelectPlusBase64(benchmark::State& state) {
    ScratchDir dir;
    const auto file = export_db(dir.path(), static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        SQLite::Database db(file, SQLite::OPEN_READONLY);
        SQLite::Statement select(db, "SELECT * FROM pf_log ORDER BY id DESC LIMIT ?1");
        select.bind(1, static_cast<std::int64_t>(3000));
        std::vector<std::uint8_t> all;
        all.reserve(3000 * (24 + 104 + static_cast<std::size_t>(state.range(0))));
        while (select.executeStep()) {
            const SQLite::Column data = select.getColumn(2);
            const auto* p = static_cast<const std::uint8_t*>(data.getBlob());
            all.insert(all.end(), p, p + data.getBytes());
        }
        auto text = base64_encode(all);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_SelectPlusBase64)->Arg(0)->Arg(1400)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();

}  // namespace
