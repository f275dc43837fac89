/*
 * Checks how the planner decides what a policy change needs in the user anchors: nothing, a
 * replacement of some tables, or a full reload. Each case edits a copy of one base policy, so a
 * single kind of difference is compared against the unchanged base. The table-limit test pins
 * where replacing tables one by one gives way to a full reload.
 */
#include "pf/plan.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "policy_builders.hpp"

namespace zelkor::pf {
namespace {

using fixtures::policy_rule;
using fixtures::service;

// Two tables, one service and rules of two categories give each case something to edit.
PolicyData base() {
    PolicyData p;
    p.incarnation = 1;
    p.tables = {{"a", {"10.0.0.1", "10.0.0.2"}}, {"b", {"10.0.1.1"}}};
    p.services = {{"web", service("tcp", {"80"})}};
    p.rules = {policy_rule(Category::SharedPre), policy_rule(Category::Emergency)};
    return p;
}

TEST(UserApplyPlan, Decisions) {
    auto change = [](auto f) {
        auto p = base();
        f(p);
        return p;
    };
    // Changes only to incarnation, default_log and default_policy need no user-anchor work.
    // Addresses of existing tables are compared as ordered lists, so a swap counts as a change,
    // and only the changed names are listed. A different set of table names, or any change to
    // rules, services or tcp_strict, forces a full reload.
    const struct {
        const char* what;
        PolicyData next;
        UserApplyPlan plan;
    } cases[] = {
        {"nothing but main settings and incarnation", change([](auto& p) {
             p.incarnation = 9;
             p.default_log = !p.default_log;
             p.default_policy = DefaultPolicy::Pass;
         }),
         UserApplyPlan::no_op()},
        {"one table's addresses", change([](auto& p) { p.tables["b"].push_back("10.0.1.2"); }),
         UserApplyPlan::tables_only({"b"})},
        {"reordered addresses", change([](auto& p) { std::swap(p.tables["a"][0], p.tables["a"][1]); }),
         UserApplyPlan::tables_only({"a"})},
        {"two tables", change([](auto& p) { p.tables["a"].clear(); p.tables["b"].clear(); }),
         UserApplyPlan::tables_only({"a", "b"})},
        {"a table added", change([](auto& p) { p.tables["c"] = {}; }), UserApplyPlan::full_reload()},
        {"a table renamed", change([](auto& p) { p.tables["c"] = p.tables["b"]; p.tables.erase("b"); }),
         UserApplyPlan::full_reload()},
        {"an emergency rule", change([](auto& p) { p.rules[1].log = true; }), UserApplyPlan::full_reload()},
        {"a disabled flag", change([](auto& p) { p.rules[0].disabled = true; }), UserApplyPlan::full_reload()},
        {"a rule added", change([](auto& p) { p.rules.push_back(p.rules[0]); }), UserApplyPlan::full_reload()},
        {"a service port", change([](auto& p) { p.services["web"].dst_ports = {"81"}; }),
         UserApplyPlan::full_reload()},
        {"tcp_strict", change([](auto& p) { p.tcp_strict = !p.tcp_strict; }), UserApplyPlan::full_reload()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(compute_user_apply_plan(base(), c.next, kMaxTablesOnly), c.plan) << c.what;
    }
    // With no previous policy there is nothing to compare against, so everything is reloaded.
    EXPECT_EQ(compute_user_apply_plan(std::nullopt, base(), kMaxTablesOnly), UserApplyPlan::full_reload());
}

TEST(UserApplyPlan, TableLimit) {
    PolicyData prev;
    // Zero-padded names keep the 40 tables in numeric order when sorted, so 't00' is the first
    // changed table.
    for (int i = 0; i < 40; ++i) prev.tables[fmt::format("t{:02}", i)] = {"10.0.0.1"};
    auto changed = [&](int n) {
        auto next = prev;
        for (int i = 0; i < n; ++i) next.tables[fmt::format("t{:02}", i)] = {"10.0.0.2"};
        return next;
    };
    // The limit is inclusive: 32 changed tables are still replaced one by one, while 33 fall back
    // to a full reload.
    const auto at_limit = compute_user_apply_plan(prev, changed(32), 32);
    EXPECT_EQ(at_limit.kind, UserApplyPlan::Kind::TablesOnly);
    EXPECT_EQ(at_limit.tables.size(), 32u);
    EXPECT_EQ(at_limit.tables.front(), "t00");
    EXPECT_EQ(compute_user_apply_plan(prev, changed(33), 32), UserApplyPlan::full_reload());
}

TEST(ApplyPlans, DebugTexts) {
    // Table names are quoted and comma-separated inside brackets, and an empty list still prints
    // '[]'.
    EXPECT_EQ(debug_string(UserApplyPlan::full_reload()), "FullReload");
    EXPECT_EQ(debug_string(UserApplyPlan::no_op()), "NoOp");
    EXPECT_EQ(debug_string(UserApplyPlan::tables_only({"web"})), "TablesOnly([\"web\"])");
    EXPECT_EQ(debug_string(UserApplyPlan::tables_only({"a", "b"})), "TablesOnly([\"a\", \"b\"])");
    EXPECT_EQ(debug_string(UserApplyPlan::tables_only({})), "TablesOnly([])");
    EXPECT_EQ(debug_string(MainApplyPlan{true, false}), "MainApplyPlan { reload_tcp_strict: true, reload_default: false }");
    EXPECT_EQ(debug_string(MainApplyPlan{false, true}), "MainApplyPlan { reload_tcp_strict: false, reload_default: true }");
}

}  // namespace
}  // namespace zelkor::pf
