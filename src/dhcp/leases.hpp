#pragma once
// The leases dhcpd has recorded in its lease file: the last block per address, sorted by address.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "config/config.hpp"
#include "dhcp/error.hpp"
#include "json/stream.hpp"

namespace zelkor::dhcp {

struct DhcpLease {
    std::string ip;
    std::optional<std::string> mac;
    std::optional<std::string> starts;
    std::optional<std::string> ends;
    std::optional<std::string> state;

    friend bool operator==(const DhcpLease&, const DhcpLease&) = default;
};

// Keys in byte order: "ends", "ip", "mac", "starts", "state"; absent values are null.
nlohmann::json dhcp_lease_json(const DhcpLease& lease);

// One lease's object as the reply holds it: the bytes of dhcp_lease_json written compact.
void write_dhcp_lease(json::StreamWriter& w, const DhcpLease& lease);
// The reply {"leases": [...]} written straight into its text, the bytes of the leases' values
// above written compact.
void write_dhcp_leases(json::StreamWriter& w, const std::vector<DhcpLease>& leases);

// Where an address goes in the list: dotted quads by number, anything else after
// 255.255.255.255; equal keys go by the byte order of the address texts.
std::uint32_t lease_sort_key(std::string_view ip);

// The lease blocks of a lease file, fed its lines in order (the grammar parse_dhcp_leases reads):
// a block opens with "lease ADDRESS", takes the statements it knows and is handed over by its "}".
class LeaseBlocks {
public:
    // `line` without its newline. True when it closed a block: `closed` then holds its lease.
    bool line(std::string_view line, DhcpLease& closed);

private:
    std::optional<DhcpLease> current_;
};

// "{weekday} yyyy/mm/dd hh:mm:ss;" as "yyyy-mm-dd hh:mm:ss"; "never" and malformed times give none.
std::optional<std::string> format_lease_time(std::string_view text);
// Never fails: lines that do not fit are skipped, an unclosed block is dropped.
std::vector<DhcpLease> parse_dhcp_leases(std::string_view text);

// DhcpdNotAvailable when `program` is not executable, LeaseFile when the file cannot be read; a
// missing lease file is no lease at all.
tl::expected<std::vector<DhcpLease>, DhcpError> read_dhcp_leases(
    const config::DhcpSettings& settings, const std::string& program = "/usr/local/sbin/dhcpd");

}  // namespace zelkor::dhcp
