#include "pflogger/export.hpp"

#include <openssl/evp.h>

#include "pflogger/record.hpp"

namespace zelkor::pflogger {

namespace {

constexpr std::uint32_t kPcapMagic = 0xa1b2c3d4;  // microsecond time stamps
constexpr std::size_t kGlobalHeader = 24;
constexpr std::size_t kRecordHeader = 16;

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
std::uint32_t get_u32(const std::vector<std::uint8_t>& in, std::size_t at) {
    return static_cast<std::uint32_t>(in[at]) | static_cast<std::uint32_t>(in[at + 1]) << 8 |
           static_cast<std::uint32_t>(in[at + 2]) << 16 | static_cast<std::uint32_t>(in[at + 3]) << 24;
}

}  // namespace

std::vector<std::uint8_t> build_pcap(std::span<const PflogRow> rows) {
    std::size_t size = kGlobalHeader;
    for (const auto& row : rows) size += kRecordHeader + row.data.size();
    std::vector<std::uint8_t> out;
    out.reserve(size);
    put_u32(out, kPcapMagic);
    put_u16(out, 2);
    put_u16(out, 4);
    put_u32(out, 0);  // thiszone
    put_u32(out, 0);  // sigfigs
    put_u32(out, kPcapSnaplen);
    put_u32(out, kLinktypePflog);
    for (const auto& row : rows) {
        const auto& data = row.data;
        if (data.size() < kRecordPrefix) continue;
        const std::size_t present = data.size() - kRecordPrefix;
        const std::size_t n = std::min<std::size_t>(get_u32(data, 16), present);
        put_u32(out, get_u32(data, 0));  // low 32 bits of the seconds
        put_u32(out, get_u32(data, 8));  // low 32 bits of the microseconds
        put_u32(out, static_cast<std::uint32_t>(n));
        put_u32(out, get_u32(data, 20));
        const auto first = data.begin() + static_cast<std::ptrdiff_t>(kRecordPrefix);
        out.insert(out.end(), first, first + static_cast<std::ptrdiff_t>(n));
    }
    return out;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    // EVP_EncodeBlock takes an int length: encode in pieces of whole 3-byte groups.
    constexpr std::size_t kChunk = 3 * (1u << 24);
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
        const std::size_t n = std::min(kChunk, bytes.size() - at);
        const std::size_t start = out.size();
        out.resize(start + (n + 2) / 3 * 4 + 1);
        const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + start), bytes.data() + at,
                                            static_cast<int>(n));
        out.resize(start + static_cast<std::size_t>(written));
    }
    return out;
}

std::string build_pcap_base64(std::span<const PflogRow> rows) {
    if (rows.empty()) return {};
    const auto pcap = build_pcap(rows);
    return base64_encode(pcap);
}

Result<std::string> fetch_pflog_pcap(const std::string& db_file, std::uint64_t limit, std::uint64_t ts_start,
                                     std::uint64_t ts_finish) {
    auto db = open_pflog_db(db_file);
    if (!db) return tl::unexpected(std::move(db.error()));
    auto rows = query_packets(*db, static_cast<std::int64_t>(limit), static_cast<std::int64_t>(ts_start),
                              static_cast<std::int64_t>(ts_finish));
    if (!rows) return tl::unexpected(std::move(rows.error()));
    return build_pcap_base64(*rows);
}

}  // namespace zelkor::pflogger
