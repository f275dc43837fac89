/*
 * Builds one packet record: a 24-byte little-endian prefix of four integers, then the captured
 * bytes. encode_packet_record makes a fresh buffer through append_packet_record.
 */
#include "pflogger/record.hpp"

namespace zelkor::pflogger {

namespace {

template <class T>
void put_le(std::vector<std::uint8_t>& out, T value) {
    // Widening to 64 bits keeps a negative value's low bytes. int64 -1 gives eight 0xff bytes, and
    // uint32 0x01020304 gives 04 03 02 01.
    auto v = static_cast<std::uint64_t>(value);
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        out.push_back(static_cast<std::uint8_t>(v & 0xff));
        v >>= 8;
    }
}

}  // namespace

void append_packet_record(std::vector<std::uint8_t>& out, std::int64_t ts_sec, std::int64_t ts_usec,
                          std::uint32_t caplen, std::uint32_t len, std::span<const std::uint8_t> bytes) {
    // Reserves 8+8+4+4 prefix bytes plus the payload. caplen is written as given and is not
    // checked against bytes.size().
    out.reserve(out.size() + kRecordPrefix + bytes.size());
    put_le(out, ts_sec);
    put_le(out, ts_usec);
    put_le(out, caplen);
    put_le(out, len);
    out.insert(out.end(), bytes.begin(), bytes.end());
}

std::vector<std::uint8_t> encode_packet_record(std::int64_t ts_sec, std::int64_t ts_usec, std::uint32_t caplen,
                                               std::uint32_t len, std::span<const std::uint8_t> bytes) {
    std::vector<std::uint8_t> out;
    append_packet_record(out, ts_sec, ts_usec, caplen, len, bytes);
    return out;
}

}  // namespace zelkor::pflogger
