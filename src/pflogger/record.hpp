#pragma once
// The packet record kept in the `data` column: a 24-byte little-endian prefix (capture seconds,
// microseconds, captured length, wire length) and the captured bytes, pflog header first.

#include <cstdint>
#include <span>
#include <vector>

namespace zelkor::pflogger {

inline constexpr std::size_t kRecordPrefix = 24;

std::vector<std::uint8_t> encode_packet_record(std::int64_t ts_sec, std::int64_t ts_usec, std::uint32_t caplen,
                                               std::uint32_t len, std::span<const std::uint8_t> bytes);

// The same, appended to `out` (the capture thread reuses one buffer).
void append_packet_record(std::vector<std::uint8_t>& out, std::int64_t ts_sec, std::int64_t ts_usec,
                          std::uint32_t caplen, std::uint32_t len, std::span<const std::uint8_t> bytes);

}  // namespace zelkor::pflogger
