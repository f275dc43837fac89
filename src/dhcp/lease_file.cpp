/*
 * Opens the lease file once, keeping its descriptor and its size at that moment, and walks its
 * lines with positioned reads, so no walk moves a shared file offset. A descriptor of -1 stands
 * for no file, and every walk of it reads zero bytes. The move constructor hands the descriptor
 * over, so only one object closes it. for_each_line reads chunks into one buffer, carries the
 * unfinished line between chunks in a separate string, and checks length and UTF-8 before each
 * callback.
 */
#include "dhcp/lease_file.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "utils/error.hpp"
#include "utils/fs.hpp"
#include "utils/utf8.hpp"

namespace zelkor::dhcp {

tl::expected<LeaseFile, DhcpError> LeaseFile::open(const std::string& path) {
    std::uint64_t size = 0;
    auto opened = utils::open_regular_file(path, utils::AtLink::Follow, &size);
    // The error text carries the path, so an object with no descriptor is built only to format it.
    if (!opened) return tl::unexpected(LeaseFile(path, -1, 0).failed(opened.error().message));
    if (!*opened) return LeaseFile(path, -1, 0);
    return LeaseFile(path, (*opened)->release(), size);
}

LeaseFile::LeaseFile(LeaseFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}

LeaseFile::~LeaseFile() {
    if (fd_ >= 0) ::close(fd_);
}

DhcpError LeaseFile::failed(const std::string& why) const {
    return DhcpError::lease_file(fmt::format("Failed to read lease file {}: {}", path_, why));
}

tl::expected<std::uint64_t, DhcpError> LeaseFile::for_each_line(const std::function<bool(std::string_view)>& on_line,
                                                                 std::uint64_t max_bytes,
                                                                 std::size_t chunk_bytes) const {
    if (fd_ < 0) return 0;
    static constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";
    max_bytes = std::min(max_bytes, size_);
    const auto chunk = std::make_unique_for_overwrite<char[]>(chunk_bytes);
    std::string cut;  // the line begun at the end of the last chunk
    std::uint64_t offset = 0;
    std::uint64_t line_number = 1;
    const auto too_long = [&] {
        return failed(fmt::format("line {} is longer than {} bytes", line_number, kMaxLineBytes));
    };
    while (offset < max_bytes) {
        const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_bytes, max_bytes - offset));
        const ssize_t n = ::pread(fd_, chunk.get(), wanted, static_cast<off_t>(offset));
        // An interrupted read retries at the same offset, since offset advances only on data.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return tl::unexpected(failed(errno_text(errno)));
        if (n == 0) break;
        offset += static_cast<std::uint64_t>(n);
        std::string_view rest(chunk.get(), static_cast<std::size_t>(n));
        for (auto nl = rest.find('\n'); nl != std::string_view::npos; nl = rest.find('\n')) {
            std::string_view line = rest.substr(0, nl);
            rest.remove_prefix(nl + 1);
            if (!cut.empty()) {
                // Subtracting instead of adding cannot overflow: with 60000 bytes cut and a
                // 6000-byte tail, 6000 > 65536 - 60000 = 5536 fails.
                if (line.size() > kMaxLineBytes - cut.size()) return tl::unexpected(too_long());
                cut.append(line);
                line = cut;
            }
            if (line.size() > kMaxLineBytes) return tl::unexpected(too_long());
            if (!utils::is_valid_utf8(line)) return tl::unexpected(failed(std::string(kNotUtf8)));
            // The count returned covers the whole chunk read, not just the bytes up to this line.
            if (!on_line(line)) return offset;
            cut.clear();
            ++line_number;
        }
        // The tail is checked before it is appended, so cut never holds more than kMaxLineBytes.
        if (rest.size() > kMaxLineBytes - cut.size()) return tl::unexpected(too_long());
        cut.append(rest);
    }
    // Text after the last newline is a final line; its answer is ignored, since nothing follows
    // it.
    if (!cut.empty()) {
        if (!utils::is_valid_utf8(cut)) return tl::unexpected(failed(std::string(kNotUtf8)));
        (void)on_line(cut);
    }
    return offset;
}

}  // namespace zelkor::dhcp
