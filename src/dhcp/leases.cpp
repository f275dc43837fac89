/*
 * Parses dhcpd's lease file into one record per address and writes those records as JSON.
 * LeaseBlocks is fed one line at a time: a "lease" line opens a block, known statements fill it,
 * and "}" hands the finished record to the caller. parse_dhcp_leases and read_dhcp_leases both
 * feed it, keep the last record per address in a map, then sort the records by numeric IPv4 value,
 * with anything else last. The stream writer emits keys in the same order as the nlohmann object.
 */
#include "dhcp/leases.hpp"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "json/ipv4.hpp"
#include "dhcp/lease_file.hpp"
#include "utils/fs.hpp"

namespace zelkor::dhcp {
namespace {

// The six ASCII whitespace characters, with no locale lookup.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view strip(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

std::string_view strip_semicolons(std::string_view s) {
    while (!s.empty() && s.back() == ';') s.remove_suffix(1);
    return s;
}

// Skips leading whitespace, returns the word and advances s past it; the word is empty once only
// whitespace remains.
std::string_view next_word(std::string_view& s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    std::size_t n = 0;
    while (n < s.size() && !is_space(s[n])) ++n;
    auto word = s.substr(0, n);
    s.remove_prefix(n);
    return word;
}

}  // namespace

std::uint32_t lease_sort_key(std::string_view ip) {
    auto addr = json::Ipv4Address::parse(ip);
    if (!addr) return 0xffffffffu;
    const auto& o = addr->octets;
    return (std::uint32_t{o[0]} << 24) | (std::uint32_t{o[1]} << 16) | (std::uint32_t{o[2]} << 8) | o[3];
}

nlohmann::json dhcp_lease_json(const DhcpLease& lease) {
    // An absent value becomes JSON null, not a missing key.
    auto opt = [](const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
    nlohmann::json out = nlohmann::json::object();
    out["ip"] = lease.ip;
    out["mac"] = opt(lease.mac);
    out["starts"] = opt(lease.starts);
    out["ends"] = opt(lease.ends);
    out["state"] = opt(lease.state);
    return out;
}

void write_dhcp_lease(json::StreamWriter& w, const DhcpLease& lease) {
    auto opt = [&w](std::string_view key, const std::optional<std::string>& v) {
        w.key(key);
        if (v) w.string(*v);
        else w.null();
    };
    w.begin_object();
    // Keys are written in alphabetical order, matching the byte-ordered keys of dhcp_lease_json.
    opt("ends", lease.ends);
    w.key("ip");
    w.string(lease.ip);
    opt("mac", lease.mac);
    opt("starts", lease.starts);
    opt("state", lease.state);
    w.end_object();
}

void write_dhcp_leases(json::StreamWriter& w, const std::vector<DhcpLease>& leases) {
    w.begin_object();
    w.key("leases");
    w.begin_array();
    for (const auto& lease : leases) write_dhcp_lease(w, lease);
    w.end_array();
    w.end_object();
}

std::optional<std::string> format_lease_time(std::string_view text) {
    // Whitespace around the trailing semicolons goes too; then the first word is skipped, and the
    // date and time words follow.
    text = strip(strip_semicolons(strip(text)));
    if (text == "never") return std::nullopt;
    next_word(text);  // the weekday number
    const auto date = next_word(text);
    const auto time = next_word(text);
    // A missing time word gives none, not half a timestamp.
    if (time.empty()) return std::nullopt;
    std::string out(date);
    std::replace(out.begin(), out.end(), '/', '-');
    out += ' ';
    out.append(time);
    return out;
}

bool LeaseBlocks::line(std::string_view line, DhcpLease& closed) {
    line = strip(line);
    if (line == "}") {
        // A "}" with no open lease hands nothing over.
        if (!current_) return false;
        closed = std::move(*current_);
        current_.reset();
        return true;
    }
    if (line.starts_with("lease ")) {
        auto rest = line.substr(6);
        const auto ip = next_word(rest);
        // A new "lease" line drops any unclosed block, so only blocks ended by "}" reach the
        // caller.
        current_.reset();
        // A lease line with no address opens nothing, so the statements after it are ignored.
        if (!ip.empty()) current_.emplace(DhcpLease{std::string(ip), {}, {}, {}, {}});
    } else if (current_) {
        // The prefix lengths 14, 18, 7 and 5 are those of the literals tested; the value is what
        // follows.
        line = strip_semicolons(line);
        if (line.starts_with("binding state ")) {
            current_->state = std::string(strip(line.substr(14)));
        } else if (line.starts_with("hardware ethernet ")) {
            current_->mac = std::string(strip(line.substr(18)));
        } else if (line.starts_with("starts ")) {
            current_->starts = format_lease_time(line.substr(7));
        } else if (line.starts_with("ends ")) {
            current_->ends = format_lease_time(line.substr(5));
        }
    }
    // Any other line, an unknown statement included, closes nothing.
    return false;
}

namespace {

// The last lease of each address, in the list's order.
std::vector<DhcpLease> in_list_order(std::unordered_map<std::string, DhcpLease> by_ip) {
    std::vector<std::pair<std::uint32_t, DhcpLease>> keyed;
    keyed.reserve(by_ip.size());
    // Leases are moved out of the map, which this function owns by value.
    for (auto& [ip, lease] : by_ip) keyed.emplace_back(lease_sort_key(ip), std::move(lease));
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        // Equal keys, such as two non-addresses, fall back to text order, so the result never
        // depends on the map's iteration order.
        return a.first != b.first ? a.first < b.first : a.second.ip < b.second.ip;
    });
    std::vector<DhcpLease> out;
    out.reserve(keyed.size());
    for (auto& [key, lease] : keyed) out.push_back(std::move(lease));
    return out;
}

void keep_last(std::unordered_map<std::string, DhcpLease>& by_ip, DhcpLease&& lease) {
    // The key is copied first so that it never comes from the moved lease; a later block for the
    // same address replaces the earlier one.
    std::string ip = lease.ip;
    by_ip.insert_or_assign(std::move(ip), std::move(lease));
}

}  // namespace

std::vector<DhcpLease> parse_dhcp_leases(std::string_view text) {
    std::unordered_map<std::string, DhcpLease> by_ip;
    LeaseBlocks blocks;
    DhcpLease closed;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        const std::string_view line = text.substr(0, nl);
        // With no newline left, the rest is the last line, so text after the final newline is
        // parsed too.
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        // closed is assigned whole at each close, so moving it into the map leaves nothing for the
        // next block.
        if (blocks.line(line, closed)) keep_last(by_ip, std::move(closed));
    }
    return in_list_order(std::move(by_ip));
}

tl::expected<std::vector<DhcpLease>, DhcpError> read_dhcp_leases(const config::DhcpSettings& settings,
                                                                 const std::string& program) {
    // A program that is not executable fails as DhcpdNotAvailable before the file is opened.
    if (!utils::is_executable(program)) return tl::unexpected(DhcpError::dhcpd_not_available());
    auto file = LeaseFile::open(settings.lease_file);
    if (!file) return tl::unexpected(std::move(file.error()));
    std::unordered_map<std::string, DhcpLease> by_ip;
    LeaseBlocks blocks;
    DhcpLease closed;
    // The callback always answers true, so the file is read up to its size at open.
    auto read = file->for_each_line([&](std::string_view line) {
        if (blocks.line(line, closed)) keep_last(by_ip, std::move(closed));
        return true;
    });
    // A read, UTF-8 or line-length error discards every lease gathered so far.
    if (!read) return tl::unexpected(std::move(read.error()));
    return in_list_order(std::move(by_ip));
}

}  // namespace zelkor::dhcp
