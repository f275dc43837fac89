/*
 * Decides how a policy deploy reloads the category anchors: compute_user_apply_plan compares the
 * last applied policy with the new one and returns a full reload, nothing, or the names of the
 * tables whose address lists changed, and debug_string renders either plan for logs.
 */
#include "pf/plan.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace zelkor::pf {

namespace {

// Compares keys only, pair by pair; since both are std::map, equal sizes and equal keys in order
// mean the same set of names.
bool same_table_names(const PolicyData& a, const PolicyData& b) {
    return a.tables.size() == b.tables.size() &&
           std::equal(a.tables.begin(), a.tables.end(), b.tables.begin(),
                      [](const auto& x, const auto& y) { return x.first == y.first; });
}

}  // namespace

UserApplyPlan compute_user_apply_plan(const std::optional<PolicyData>& previous, const PolicyData& next,
                                      std::size_t max_tables) {
    if (!previous) return UserApplyPlan::full_reload();
    const PolicyData& prev = *previous;
    // Every rule counts, also those of categories this deploy never loads.
    if (prev.rules != next.rules || prev.services != next.services || prev.tcp_strict != next.tcp_strict ||
        !same_table_names(prev, next)) {
        return UserApplyPlan::full_reload();
    }
    std::vector<std::string> changed;
    // Walks both maps in step, which holds because same_table_names proved the keys equal and
    // equally ordered. Example: prev {a:[1], b:[2]}, next {a:[1], b:[3]} gives changed = {b}, in
    // ascending name order as TablesOnly expects.
    auto it = prev.tables.begin();
    for (const auto& [name, addresses] : next.tables) {
        if (it->second != addresses) changed.push_back(name);
        ++it;
    }
    if (changed.empty()) return UserApplyPlan::no_op();
    // With max_tables 0, any changed table leads to a full reload.
    if (changed.size() > max_tables) return UserApplyPlan::full_reload();
    return UserApplyPlan::tables_only(std::move(changed));
}

std::string debug_string(const UserApplyPlan& plan) {
    switch (plan.kind) {
        case UserApplyPlan::Kind::FullReload: return "FullReload";
        case UserApplyPlan::Kind::NoOp: return "NoOp";
        case UserApplyPlan::Kind::TablesOnly: break;
    }
    std::string text = "TablesOnly([";
    for (std::size_t i = 0; i < plan.tables.size(); ++i) {
        if (i > 0) text += ", ";
        text += fmt::format("{:?}", plan.tables[i]);
    }
    text += "])";
    return text;
}

std::string debug_string(const MainApplyPlan& plan) {
    return fmt::format("MainApplyPlan {{ reload_tcp_strict: {}, reload_default: {} }}", plan.reload_tcp_strict,
                       plan.reload_default);
}

}  // namespace zelkor::pf
