#pragma once
// dhcpd's lease file read line by line, a chunk at a time: a reader of leases holds one chunk and
// the line cut by its end, never the whole text, which dhcpd lets grow to tens of megabytes. The
// file is dhcpd's, and its path the operator's: only a regular file is read (a fifo there would
// never answer, a link to a device never end), up to the size it had when opened, and a line
// longer than any dhcpd writes is an error, not a buffer that grows without end.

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
    // The longest line read; dhcpd's own longest token is about 1.5 KB.
    static constexpr std::size_t kMaxLineBytes = 64u << 10;

    // A missing file opens as an empty one; any other failure, a file that is not a regular one
    // (a link is followed to a regular file) included, is "Failed to read lease file {}: {}".
    static tl::expected<LeaseFile, DhcpError> open(const std::string& path);

    LeaseFile(LeaseFile&& other) noexcept;
    LeaseFile& operator=(LeaseFile&&) = delete;
    ~LeaseFile();

    // Hands each line of the file's first `max_bytes` bytes to `on_line`, without its newline (the
    // text after the last newline is a line too), until `on_line` answers false (the caller knows
    // all it wants: nothing more is read), from the start of the file each time: a second
    // walk over the bytes a first one read sees the same lines while dhcpd appends. Never past the
    // size the file had when opened, so that a writer that keeps appending cannot keep the walk
    // going. The bytes read, or the read error; text that is not UTF-8 fails as a read error, at
    // the line that holds it (a newline never falls inside a UTF-8 sequence, so line by line is the
    // whole text's check), and so does a line longer than kMaxLineBytes ("line {} is longer than
    // {} bytes").
    tl::expected<std::uint64_t, DhcpError> for_each_line(const std::function<bool(std::string_view)>& on_line,
                                                         std::uint64_t max_bytes = kWhole,
                                                         std::size_t chunk_bytes = kChunkBytes) const;

    // Bytes of the buffers a walk holds: its chunk (the line cut by a chunk's end comes on top).
    static constexpr std::size_t buffer_bytes(std::size_t chunk_bytes = kChunkBytes) { return chunk_bytes; }

private:
    LeaseFile(std::string path, int fd, std::uint64_t size) : path_(std::move(path)), fd_(fd), size_(size) {}
    DhcpError failed(const std::string& why) const;

    std::string path_;
    int fd_ = -1;  // -1: no such file
    std::uint64_t size_ = 0;  // at the open
};

}  // namespace zelkor::dhcp
