#pragma once
// What a policy deploy reloads: the plan for the category anchors shared_pre and local_gw,
// decided by comparing with the policy applied last, and the plan for the main anchors.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "pf/records.hpp"

namespace zelkor::pf {

struct UserApplyPlan {
    enum class Kind { FullReload, TablesOnly, NoOp };
    Kind kind = Kind::FullReload;
    // TablesOnly: the tables whose contents are replaced, in ascending name order.
    std::vector<std::string> tables;

    static UserApplyPlan full_reload() { return {}; }
    static UserApplyPlan tables_only(std::vector<std::string> names) { return {Kind::TablesOnly, std::move(names)}; }
    static UserApplyPlan no_op() { return {Kind::NoOp, {}}; }

    friend bool operator==(const UserApplyPlan&, const UserApplyPlan&) = default;
};

struct MainApplyPlan {
    bool reload_tcp_strict = false;
    bool reload_default = false;

    friend bool operator==(const MainApplyPlan&, const MainApplyPlan&) = default;
};

// The table-count limit the router uses.
inline constexpr std::size_t kMaxTablesOnly = 32;

// FullReload without a previous policy, or when the rules, the services, tcp_strict or the set
// of table names differ; else the tables whose address lists differ: none NoOp, up to
// `max_tables` TablesOnly, more FullReload.
UserApplyPlan compute_user_apply_plan(const std::optional<PolicyData>& previous, const PolicyData& next,
                                      std::size_t max_tables);

// "FullReload", "NoOp", "TablesOnly([\"a\", \"b\"])".
std::string debug_string(const UserApplyPlan& plan);
// "MainApplyPlan { reload_tcp_strict: true, reload_default: false }".
std::string debug_string(const MainApplyPlan& plan);

}  // namespace zelkor::pf
