/*
 * Drives apply_policy through the fixture's recording pfctl fake. It checks the order of check,
 * load and table-replace calls, the anchor and table files written under tmp/, and which LKG
 * copies end up in lkg/. Every policy comes from policy(), whose incarnation 12 names each
 * temporary file and whose two tables head every anchor that has rules. The user plan chooses a
 * full reload, a tables-only replace or nothing for shared_pre and local_gw, while MainApplyPlan
 * chooses tcp_strict and default. Failure cases put one recorded call in `failing` and check where
 * the calls stop.
 */
#include <gtest/gtest.h>

#include "deploy_fixture.hpp"
#include "pf/deploy.hpp"
#include "pf/targets.hpp"
#include "policy_builders.hpp"

namespace zelkor::pf {
namespace {

using fixtures::DeployTest;
using fixtures::policy_rule;
using zelkor::testing::LogCapture;
using zelkor::testing::texts;

// The tcp_strict anchor and its copy hold this text whenever tcp_strict is set; with it unset both
// are empty.
constexpr const char* kTcpStrict = "block drop in log quick proto tcp from any to any flags /S\n";

// Incarnation 12 gives the _12 suffix in every expected path, and Reject with logging renders the
// default anchor as "block return log all".
PolicyData policy(std::vector<PolicyRule> rules) {
    PolicyData p;
    p.incarnation = 12;
    p.default_policy = DefaultPolicy::Reject;
    p.default_log = true;
    p.tcp_strict = true;
    p.tables = {{"servers", {"10.0.0.1", "10.0.0.2"}}, {"web", {}}};
    p.rules = std::move(rules);
    return p;
}

// One pass rule in shared_pre labelled a and one block rule in local_gw labelled b, so each user
// anchor gets a rule.
PolicyData shared_and_local() {
    auto a = policy_rule(Category::SharedPre);
    a.name = "a";
    auto b = policy_rule(Category::LocalGw, "block");
    b.name = "b";
    return policy({a, b});
}

// The first field selects the tcp_strict anchor and the second the default anchor, as the no-op
// test shows with {false, true} and {true, false}.
const MainApplyPlan kBoth{true, true};
const MainApplyPlan kNone{false, false};

// The empty web table still renders, with two spaces between its braces.
const std::string kTables = "table <servers> persist { 10.0.0.1 10.0.0.2 }\ntable <web> persist {  }\n";

using PolicyDeploy = DeployTest;

// All four checks come before the first load, so a rejected anchor leaves pf as it was.
TEST_F(PolicyDeploy, FullReloadChecksEverythingThenLoadsAndKeepsAllFourCopies) {
    ASSERT_EQ(display(apply_policy(ops, paths, shared_and_local(), UserApplyPlan::full_reload(), kBoth)), "ok");
    EXPECT_EQ(calls, (std::vector<std::string>{
                         "check_anchor shared_pre tmp/pf_shared_pre_12.conf",
                         "check_anchor local_gw tmp/pf_local_gw_12.conf",
                         "check_anchor tcp_strict tmp/pf_tcp_strict_12.conf",
                         "check_anchor default tmp/pf_default_12.conf",
                         "load_anchor shared_pre tmp/pf_shared_pre_12.conf",
                         "load_anchor local_gw tmp/pf_local_gw_12.conf",
                         "load_anchor tcp_strict tmp/pf_tcp_strict_12.conf",
                         "load_anchor default tmp/pf_default_12.conf",
                     }));
    const std::string shared = kTables + "pass in quick inet from any to any label \"a\"\n";
    const std::string local = kTables + "block drop in quick inet from any to any label \"b\"\n";
    EXPECT_EQ(file("tmp/pf_shared_pre_12.conf"), shared);
    EXPECT_EQ(file("tmp/pf_local_gw_12.conf"), local);
    EXPECT_EQ(lkg_files(), (std::map<std::string, std::string>{
                               {"policy-shared_pre.conf", shared},
                               {"policy-local_gw.conf", local},
                               {"tcp-strict.conf", kTcpStrict},
                               {"default.conf", "block return log all\n"},
                           }));
}

// A category without rules still gets a file, empty and without the tables, so its anchor is
// emptied, and its copy is saved empty too.
TEST_F(PolicyDeploy, FullReloadWithoutLocalRulesEmptiesThatAnchor) {
    auto p = policy({policy_rule(Category::SharedPre)});
    p.tcp_strict = false;
    ASSERT_EQ(display(apply_policy(ops, paths, p, UserApplyPlan::full_reload(), kBoth)), "ok");
    EXPECT_EQ(file("tmp/pf_local_gw_12.conf"), "");
    EXPECT_EQ(file("tmp/pf_tcp_strict_12.conf"), "");
    EXPECT_EQ(file("lkg/policy-local_gw.conf"), "");
    EXPECT_EQ(file("lkg/tcp-strict.conf"), "");
}

// Only shared_pre and local_gw take part in tables-only, so the Emergency rule adds no replace.
// Each named table gets one file, and gone, absent from p.tables, gets an empty one, which empties
// that table. With kNone nothing is checked, yet four copies are still saved.
TEST_F(PolicyDeploy, TablesOnlyReplacesInEachCategoryThatHasRules) {
    auto p = policy({policy_rule(Category::LocalGw), policy_rule(Category::Emergency)});
    ASSERT_EQ(display(apply_policy(ops, paths, p, UserApplyPlan::tables_only({"servers", "web", "gone"}), kNone)),
              "ok");
    EXPECT_EQ(calls, (std::vector<std::string>{
                         "replace_table local_gw servers tmp/pf_table_servers_12.conf",
                         "replace_table local_gw web tmp/pf_table_web_12.conf",
                         "replace_table local_gw gone tmp/pf_table_gone_12.conf",
                     }));
    EXPECT_EQ(file("tmp/pf_table_servers_12.conf"), "10.0.0.1\n10.0.0.2\n");
    EXPECT_EQ(file("tmp/pf_table_web_12.conf"), "");
    EXPECT_EQ(file("tmp/pf_table_gone_12.conf"), "");
    EXPECT_EQ(lkg_files().size(), 4u);
}

// Each table is replaced in shared_pre before local_gw, both from the same file. When no user
// category has rules no pfctl call is made, but the table file for incarnation 13 is still
// written.
TEST_F(PolicyDeploy, TablesOnlyWithBothCategoriesAndWithNone) {
    ASSERT_EQ(display(apply_policy(ops, paths, shared_and_local(), UserApplyPlan::tables_only({"servers"}), kNone)),
              "ok");
    EXPECT_EQ(calls, (std::vector<std::string>{
                         "replace_table shared_pre servers tmp/pf_table_servers_12.conf",
                         "replace_table local_gw servers tmp/pf_table_servers_12.conf",
                     }));
    calls.clear();
    auto none = policy({policy_rule(Category::Emergency)});
    none.incarnation = 13;
    ASSERT_EQ(display(apply_policy(ops, paths, none, UserApplyPlan::tables_only({"servers"}), kNone)), "ok");
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(file("tmp/pf_table_servers_13.conf"), "10.0.0.1\n10.0.0.2\n");
}

// no_op touches no user anchor: only the anchor the main plan selects is checked and loaded, while
// all four copies are saved either way.
TEST_F(PolicyDeploy, NoOpReloadsOnlyWhatTheMainPlanSaysYetKeepsAllCopies) {
    ASSERT_EQ(display(apply_policy(ops, paths, shared_and_local(), UserApplyPlan::no_op(), MainApplyPlan{false, true})),
              "ok");
    EXPECT_EQ(calls, (std::vector<std::string>{"check_anchor default tmp/pf_default_12.conf",
                                               "load_anchor default tmp/pf_default_12.conf"}));
    EXPECT_EQ(lkg_files().size(), 4u);

    calls.clear();
    ASSERT_EQ(display(apply_policy(ops, paths, shared_and_local(), UserApplyPlan::no_op(), MainApplyPlan{true, false})),
              "ok");
    EXPECT_EQ(calls, (std::vector<std::string>{"check_anchor tcp_strict tmp/pf_tcp_strict_12.conf",
                                               "load_anchor tcp_strict tmp/pf_tcp_strict_12.conf"}));
}

TEST_F(PolicyDeploy, FailuresBeforeTheFirstLoadLeavePfAndCopiesAlone) {
    const struct {
        const char* failing;
        std::vector<std::string> calls;
    } cases[] = {
        {"check_anchor shared_pre tmp/pf_shared_pre_12.conf", {"check_anchor shared_pre tmp/pf_shared_pre_12.conf"}},
        {"check_anchor local_gw tmp/pf_local_gw_12.conf",
         {"check_anchor shared_pre tmp/pf_shared_pre_12.conf", "check_anchor local_gw tmp/pf_local_gw_12.conf"}},
        {"check_anchor tcp_strict tmp/pf_tcp_strict_12.conf",
         {"check_anchor shared_pre tmp/pf_shared_pre_12.conf", "check_anchor local_gw tmp/pf_local_gw_12.conf",
          "check_anchor tcp_strict tmp/pf_tcp_strict_12.conf"}},
    };
    for (const auto& c : cases) {
        calls.clear();
        failing = {c.failing};
        seed_lkg("default.conf");
        EXPECT_FALSE(apply_policy(ops, paths, shared_and_local(), UserApplyPlan::full_reload(), kBoth));
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(lkg_files(), (std::map<std::string, std::string>{{"default.conf", "old\n"}}));
    }
}

// A failing load ends the deploy at that call; earlier loads stay in place and no copy is saved.
TEST_F(PolicyDeploy, FailuresAfterALoadKeepWhatWasLoadedAndNoCopy) {
    const char* const cases[] = {
        "load_anchor local_gw tmp/pf_local_gw_12.conf",
        "load_anchor default tmp/pf_default_12.conf",
    };
    for (const char* failing_call : cases) {
        calls.clear();
        failing = {failing_call};
        EXPECT_FALSE(apply_policy(ops, paths, shared_and_local(), UserApplyPlan::full_reload(), kBoth));
        EXPECT_EQ(calls.back(), failing_call);
        EXPECT_TRUE(lkg_files().empty());
    }
    // With kBoth the main plan's checks run before the first replace, and a failing replace stops
    // the deploy before any load.
    calls.clear();
    failing = {"replace_table shared_pre servers tmp/pf_table_servers_12.conf"};
    const auto st = apply_policy(ops, paths, shared_and_local(), UserApplyPlan::tables_only({"servers", "web"}),
                                 kBoth);
    EXPECT_EQ(display(st).rfind("Failed to replace table 'servers' in anchor 'shared_pre': ", 0), 0u);
    EXPECT_EQ(calls, (std::vector<std::string>{
                         "check_anchor tcp_strict tmp/pf_tcp_strict_12.conf",
                         "check_anchor default tmp/pf_default_12.conf",
                         "replace_table shared_pre servers tmp/pf_table_servers_12.conf",
                     }));
}

// The unknown action is found while rendering local_gw, after shared_pre was already written, and
// no pfctl call is made; the unnamed first rule gets the label rule-0.
TEST_F(PolicyDeploy, RenderFaultIsAConfigErrorBeforeAnyCheck) {
    auto bad = policy_rule(Category::LocalGw, "allow");
    auto p = policy({policy_rule(Category::SharedPre), bad});
    EXPECT_EQ(display(apply_policy(ops, paths, p, UserApplyPlan::full_reload(), kBoth)), "unknown action 'allow'");
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(file("tmp/pf_shared_pre_12.conf"), kTables + "pass in quick inet from any to any label \"rule-0\"\n");
}

// A second deploy with incarnation 12 rewrites pf_default_12.conf in place, and
// DefaultPolicy::Pass renders as pass all.
TEST_F(PolicyDeploy, SameIncarnationOverwritesTheSameFiles) {
    ASSERT_EQ(display(apply_policy(ops, paths, shared_and_local(), UserApplyPlan::full_reload(), kBoth)), "ok");
    auto p = shared_and_local();
    p.default_policy = DefaultPolicy::Pass;
    ASSERT_EQ(display(apply_policy(ops, paths, p, UserApplyPlan::no_op(), kBoth)), "ok");
    EXPECT_EQ(file("tmp/pf_default_12.conf"), "pass all\n");
}

// The result follows the order of the candidates, not of the rules, and a disabled rule still
// makes its category count.
TEST(CategoriesWithRules, KeepsCandidateOrderAndCountsDisabledRules) {
    auto disabled = policy_rule(Category::LocalGw);
    disabled.disabled = true;
    const auto p = policy({disabled, policy_rule(Category::SharedPre)});
    const std::vector<Category> both = {Category::LocalGw, Category::SharedPre};
    EXPECT_EQ(categories_with_rules(p, both), both);
    const std::vector<Category> none = {Category::Emergency};
    EXPECT_TRUE(categories_with_rules(p, none).empty());
}

}  // namespace
}  // namespace zelkor::pf
