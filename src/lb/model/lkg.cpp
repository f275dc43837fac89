#include "lb/model/lkg.hpp"

#include <fmt/format.h>

#include "lb/model/records_json.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace zelkor::lb {

namespace {

// The LKG is saved by the apply path and logged as one of its steps.
constexpr std::string_view kLkgTarget = "zelkor_edge_daemon::lb::apply";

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
    // Bytes that are no UTF-8 were never written by the daemon: moved aside like a directory.
    auto text = utils::read_text_file_if_present(path);
    if (!text) return tl::unexpected(fmt::format("Failed to read {}: {}", path, text.error().message));
    if (!*text) return std::optional<LbData>{};
    auto data = parse_lb_data(**text);
    if (!data) return tl::unexpected(fmt::format("Failed to parse {}: {}", path, data.error()));
    return std::optional<LbData>(std::move(*data));
}

Status save_lb_lkg(const LbData& data, const std::string& path) {
    const std::string text = serialize_lb_data(data);
    if (auto written = utils::write_atomic_with_mode(path, text, 0600); !written) return written;
    log::info(kLkgTarget, "LB LKG saved to {}", path);
    // A good LKG stands again: one moved aside at an earlier start is no longer unknown.
    if (auto settled = utils::settle_moved_aside(path); !settled) log::warn(kLkgTarget, "{}", settled.error().message);
    return {};
}

}  // namespace zelkor::lb
