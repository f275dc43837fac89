// NAT rules and floating-IP bindings that validate render one pf line each, and no request text
// brings a line end, a carriage return or an unquoted `#` into them.

#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "pf/nat_text.hpp"
#include "pf/records.hpp"
#include "pf/validate.hpp"

using namespace zelkor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto value = fuzz::parse_input(data, size);
    if (!value) return 0;
    if (const auto nat = pf::deserialize_nat_data(*value); nat && !pf::validate_nat_data(*nat)) {
        if (const auto text = pf::render_nat_rules(nat->rules)) fuzz::check_pf_lines(*text, nat->rules.size());
    }
    // The bootstrap's NAT rules: a bare list, checked by the same rules.
    if (const auto rules = pf::deserialize_nat_rules(*value); rules && !pf::validate_nat_rules(*rules)) {
        if (const auto text = pf::render_nat_rules(*rules)) fuzz::check_pf_lines(*text, rules->size());
    }
    if (const auto fip = pf::deserialize_floating_ip_data(*value); fip && !pf::validate_floating_ips(*fip)) {
        if (const auto text = pf::render_floating_ips(*fip)) fuzz::check_pf_lines(*text, fip->bindings.size());
    }
    return 0;
}
