// Legacy (contract v1) rules that validate give one pf line per rule that has a pf form, and no
// request text brings a line end, a carriage return or an unquoted `#` into them.

#include <cstddef>
#include <cstdint>

#include "pf/records.hpp"
#include "fuzz_support.hpp"
#include "pf/legacy.hpp"

using namespace zelkor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto value = fuzz::parse_input(data, size);
    if (!value) return 0;
    const auto rules = pf::DeployData::from_json(*value);
    if (!rules || pf::validate_legacy_rules(*rules)) return 0;

    std::size_t user_lines = 0;
    for (const auto& rule : rules->nat) {
        const auto line = pf::nat_rule_line(rule);
        if (!line) continue;
        fuzz::check_pf_line(*line);
        if (rule.scope != "system") ++user_lines;
    }
    // System rules go into the main rule set, the others into the user anchor.
    for (const auto& [key, rule] : rules->fw) {
        const auto line = pf::fw_rule_line(rule);
        if (line) fuzz::check_pf_line(*line);
    }
    for (const auto& [order, rule] : pf::collect_user_fw_rules(rules->fw)) {
        if (pf::fw_rule_line(rule)) ++user_lines;
    }
    fuzz::check_pf_lines(pf::render_user_rules(*rules), user_lines);
    return 0;
}
