// A DNS configuration whose texts pass the checks of a deploy renders a dnsmasq.conf dnsmasq reads
// as meant: one option a line, "name" or "name=value" with a name the renderer writes, each line
// at most 1023 bytes (dnsmasq reads the file in pieces of 1024 bytes with the line feed), no
// control character, blank, quote or escape (dnsmasq unquotes and unescapes option values; a "#"
// after a blank starts a comment), and a "server=" value that names at most one zone.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.hpp"
#include "dns/config_text.hpp"
#include "dns/records.hpp"
#include "fuzz_support.hpp"

using namespace zelkor;

namespace {

constexpr std::size_t kDnsmasqMaxLine = 1023;
constexpr std::array<std::string_view, 7> kOptions = {"no-resolv", "listen-address", "port",  "cache-size",
                                                      "pid-file",  "log-queries",    "server"};

void check_dnsmasq_conf(const dns::DnsData& data, std::string_view text) {
    fuzz::check_none_of(text, " \t\"'\\", "blank, quote or escape in dnsmasq.conf");
    std::size_t expected = 5 + (data.log_level == dns::LogLevel::Debug ? 1 : 0) + data.default_upstream.size();
    for (const auto& zone : data.zones) expected += zone.upstream.size();
    const auto lines = fuzz::checked_lines(text, kDnsmasqMaxLine);
    if (lines.size() != expected) fuzz::fail_invariant("not one dnsmasq.conf line per option", text);
    for (const auto line : lines) {
        const auto eq = line.find('=');
        const auto name = line.substr(0, eq);
        if (std::find(kOptions.begin(), kOptions.end(), name) == kOptions.end()) {
            fuzz::fail_invariant("dnsmasq.conf line that is no option the renderer writes", line);
        }
        if (name != "server") continue;
        // "server=upstream" or "server=/zone/upstream": more slashes would name more zones.
        const auto value = line.substr(eq + 1);
        const auto slashes = std::count(value.begin(), value.end(), '/');
        if (slashes != 0 && (slashes != 2 || value.front() != '/')) {
            fuzz::fail_invariant("server= naming other than one zone", line);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto value = fuzz::parse_input(data, size);
    if (!value) return 0;
    const auto params = dns::DeployDnsParams::from_json(*value);
    if (!params || dns::check_dns_texts(params->data)) return 0;
    const std::string text = dns::render_dnsmasq_config(config::DnsSettings{}, params->data);
    // The deploy refuses a text this check refuses; whatever it lets through must hold.
    if (dns::check_dnsmasq_lines(text)) return 0;
    check_dnsmasq_conf(params->data, text);
    return 0;
}
