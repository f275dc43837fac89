#include "lb/model/lkg.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "lb/model/records_json.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"

namespace zelkor::lb {

namespace {

// The LKG is saved by the apply path and logged as one of its steps.
constexpr std::string_view kTarget = "zelkor_edge_daemon::lb::apply";

// The whole file, or errno (ENOENT for a missing file).
tl::expected<std::string, int> read_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return tl::unexpected(errno);
    std::string out;
    char buf[65536];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return tl::unexpected(err);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

}  // namespace

bool pull_value(json::PullReader& r, IpAddress& out) {
    r.skip_ws();
    if (r.at_end() || r.peek() != '"') return r.invalid_type_here("IP address");
    std::string text;
    if (!r.parse_string(text)) return false;
    auto parsed = IpAddress::parse(text);
    if (!parsed) return r.fail(std::string(kInvalidIpAddress));
    out = *parsed;
    return true;
}

tl::expected<LbData, std::string> parse_lb_data(std::string_view text) { return json::read_text<LbData>(text); }

tl::expected<std::optional<LbData>, std::string> read_lb_lkg(const std::string& path) {
    auto text = read_file(path);
    if (!text) {
        if (text.error() == ENOENT) return std::optional<LbData>{};
        return tl::unexpected(fmt::format("Failed to read {}: {}", path, errno_text(text.error())));
    }
    auto data = parse_lb_data(*text);
    if (!data) return tl::unexpected(fmt::format("Failed to parse {}: {}", path, data.error()));
    return std::optional<LbData>(std::move(*data));
}

Status save_lb_lkg(const LbData& data, const std::string& path) {
    const std::string text = serialize_lb_data(data);
    if (auto written = utils::write_atomic_with_mode(path, text, 0600); !written) return written;
    log::info(kTarget, "LB LKG saved to {}", path);
    return {};
}

}  // namespace zelkor::lb
