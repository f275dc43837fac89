// A policy that validates renders one pf line per table and per enabled rule of each category,
// and no request text brings a line end, a carriage return or an unquoted `#` into them.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "pf/policy_text.hpp"
#include "pf/records.hpp"
#include "pf/validate.hpp"

using namespace zelkor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto value = fuzz::parse_input(data, size);
    if (!value) return 0;
    const auto policy = pf::deserialize_policy_data(*value);
    if (!policy) return 0;
    for (const auto mode : {pf::PolicyValidationMode::Deploy, pf::PolicyValidationMode::Bootstrap}) {
        if (pf::validate_policy(*policy, mode)) continue;
        for (const auto category : pf::kAllCategories) {
            const auto text = pf::render_policy_category(category, *policy);
            if (!text) continue;
            const auto of_category = [category](const pf::PolicyRule& r) { return r.category == category; };
            const bool used = std::any_of(policy->rules.begin(), policy->rules.end(), of_category);
            const auto enabled = std::count_if(policy->rules.begin(), policy->rules.end(),
                                               [&](const pf::PolicyRule& r) { return of_category(r) && !r.disabled; });
            fuzz::check_pf_lines(*text, used ? policy->tables.size() + static_cast<std::size_t>(enabled) : 0);
        }
        fuzz::check_pf_lines(pf::default_anchor_text(*policy), 1);
        fuzz::check_pf_lines(pf::tcp_strict_anchor_text(*policy), policy->tcp_strict ? 1 : 0);
    }
    return 0;
}
