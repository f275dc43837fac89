// A DHCP configuration that validates renders a dhcpd.conf dhcpd reads as meant: one statement a
// line, ending in ";", "{" or "}" (a host line is one block of its own), the braces closing in
// order, a shared-network block per scope, no control character, comment, quote or escape, and no
// word of 1500 bytes or more (dhcpd 4.4 refuses it: "token larger than internal buffer"; its lines
// have no limit of their own). The pf anchor "dhcp" holds one rule a line.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.hpp"
#include "dhcp/config_text.hpp"
#include "dhcp/records.hpp"
#include "fuzz_support.hpp"

using namespace zelkor;

namespace {

constexpr std::size_t kDhcpdMaxWordBytes = 1499;
constexpr std::string_view kConcatOpen = "      option dhcp-parameter-request-list = concat(";

void check_dhcpd_conf(const dhcp::DhcpData& data, std::string_view text) {
    fuzz::check_none_of(text, "#\"'\\", "comment, quote or escape in dhcpd.conf");
    std::size_t blocks = 0;
    std::size_t hosts = 0;
    int depth = 0;
    for (const auto line : fuzz::checked_lines(text, std::string_view::npos)) {
        const auto words = fuzz::plain_words(line);
        for (auto word : words) {
            if (word.ends_with(';')) word.remove_suffix(1);
            if (word.size() > kDhcpdMaxWordBytes) fuzz::fail_invariant("word longer than dhcpd reads", line);
        }
        if (words.empty()) continue;
        if (words.front() == "shared-network") ++blocks;
        if (words.front() == "host") {
            // host NAME { hardware ethernet MAC; fixed-address IP; }
            if (words.size() != 9 || words[2] != "{" || words[3] != "hardware" || words[4] != "ethernet" ||
                !words[5].ends_with(';') || words[6] != "fixed-address" || !words[7].ends_with(';') ||
                words[8] != "}") {
                fuzz::fail_invariant("host line other than one binding", line);
            }
            ++hosts;
            continue;
        }
        // The one statement the renderer writes on two lines.
        if (line == kConcatOpen) continue;
        const auto ends = line.find_first_of(";{}");
        if (ends == std::string_view::npos || ends + 1 != line.size()) {
            fuzz::fail_invariant("dhcpd.conf line that is not one statement", line);
        }
        depth += line.back() == '{' ? 1 : line.back() == '}' ? -1 : 0;
        if (depth < 0) fuzz::fail_invariant("dhcpd.conf closes a block it never opened", line);
    }
    if (depth != 0) fuzz::fail_invariant("dhcpd.conf leaves a block open", text);
    std::size_t bindings = 0;
    for (const auto& scope : data.scopes) bindings += scope.static_bindings.size();
    if (blocks != data.scopes.size()) fuzz::fail_invariant("not one shared-network per scope", text);
    if (hosts != bindings) fuzz::fail_invariant("not one host line per static binding", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto value = fuzz::parse_input(data, size);
    if (!value) return 0;
    const auto params = dhcp::DeployDhcpParams::from_json(*value);
    if (!params || dhcp::validate_dhcp_data(params->data)) return 0;
    check_dhcpd_conf(params->data, dhcp::render_dhcpd_config(config::DhcpSettings{}, params->data));
    fuzz::check_pf_lines(dhcp::render_dhcp_anchor_rules(params->data.scopes),
                         dhcp::unique_ifaces(params->data.scopes).size());
    return 0;
}
