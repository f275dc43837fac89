#pragma once
// dhcpd's lease file read line by line, a chunk at a time: a reader of leases holds one chunk and
// the line cut by its end, never the whole text, which dhcpd lets grow to tens of megabytes.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "dhcp/error.hpp"

namespace zelkor::dhcp {

class LeaseFile {
public:
    static constexpr std::size_t kChunkBytes = 64u << 10;
    static constexpr std::uint64_t kWhole = std::numeric_limits<std::uint64_t>::max();

    // A missing file opens as an empty one; any other failure is "Failed to read lease file {}: {}".
    static tl::expected<LeaseFile, DhcpError> open(const std::string& path);

    LeaseFile(LeaseFile&& other) noexcept;
    LeaseFile& operator=(LeaseFile&&) = delete;
    ~LeaseFile();

    // Hands each line of the file's first `max_bytes` bytes to `on_line`, without its newline (the
    // text after the last newline is a line too), from the start of the file each time: a second
    // walk over the bytes a first one read sees the same lines while dhcpd appends. The bytes read,
    // or the read error; text that is not UTF-8 fails as a read error, at the line that holds it
    // (a newline never falls inside a UTF-8 sequence, so line by line is the whole text's check).
    tl::expected<std::uint64_t, DhcpError> for_each_line(const std::function<void(std::string_view)>& on_line,
                                                         std::uint64_t max_bytes = kWhole,
                                                         std::size_t chunk_bytes = kChunkBytes) const;

    // Bytes of the buffers a walk holds: its chunk (the line cut by a chunk's end comes on top).
    static constexpr std::size_t buffer_bytes(std::size_t chunk_bytes = kChunkBytes) { return chunk_bytes; }

private:
    LeaseFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
    DhcpError failed(const std::string& why) const;

    std::string path_;
    int fd_ = -1;  // -1: no such file
};

}  // namespace zelkor::dhcp
