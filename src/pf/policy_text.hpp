#pragma once
// pf text of the firewall policy: one anchor per rule category (the policy's tables, then one
// line per enabled rule of the category), the default rule and the strict TCP rule.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "pf/records.hpp"
#include "utils/error.hpp"

namespace zelkor::pf {

inline constexpr std::array<Category, 5> kAllCategories = {Category::Emergency, Category::System, Category::SharedPre,
                                                           Category::LocalGw, Category::AutoService};

// The name a category goes by in logs: Emergency, System, SharedPre, LocalGw, AutoService.
std::string_view category_type_name(Category category);

// The rule's name, or "rule-{position}" counted over the whole rule list.
std::string policy_rule_label(const PolicyRule& rule, std::size_t position);

// Empty when no rule (disabled ones included) has the category. Fails with "unknown action '{}'"
// or "unknown service '{}'" for the first enabled rule of the category that has the fault.
Result<std::string> render_policy_category(Category category, const PolicyData& policy);

// "block drop all", "block return log all", "pass all", ... without a line feed.
std::string render_default_rule(const PolicyData& policy);

// Body of the anchor "default".
std::string default_anchor_text(const PolicyData& policy);
// Body of the anchor "tcp_strict": one rule when the policy asks for it, else empty.
std::string tcp_strict_anchor_text(const PolicyData& policy);

}  // namespace zelkor::pf
