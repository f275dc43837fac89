#pragma once
// The cache counters of the running dnsmasq, asked for as CHAOS TXT records over UDP on loopback.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "config/config.hpp"
#include "dns/error.hpp"
#include "dns/paths.hpp"

namespace zelkor::dns {

struct DnsStatus {
    std::uint64_t cache_size = 0;
    std::uint64_t insertions = 0;
    std::uint64_t evictions = 0;
    std::uint64_t hits = 0;
    std::uint64_t misses = 0;

    friend bool operator==(const DnsStatus&, const DnsStatus&) = default;
};

// Keys in byte order: "cache_size", "evictions", "hits", "insertions", "misses".
nlohmann::json dns_status_json(const DnsStatus& status);

// DnsmasqNotAvailable when the program is missing or no dnsmasq runs, else Status.
tl::expected<DnsStatus, DnsError> get_dns_status(const config::DnsSettings& settings, const DnsPaths& paths = {});
tl::expected<std::uint64_t, DnsError> query_dnsmasq_counter(std::uint16_t port, std::string_view name);

// The pieces of one exchange, without the socket.
std::vector<std::uint8_t> build_chaos_query(std::uint16_t id, std::string_view name);
// The first text string of the first answer record, or the failure's text (without the name).
tl::expected<std::string, std::string> read_txt_answer(std::span<const std::uint8_t> answer, std::uint16_t query_id);
// Blanks around it are dropped; an optional "+", then digits, no overflow.
std::optional<std::uint64_t> parse_counter(std::string_view text);

}  // namespace zelkor::dns
