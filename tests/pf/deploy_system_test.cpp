/*
 * Runs apply_system_v2 and apply_system_v1 against the fixture's recording pfctl fake. The main
 * rule set and every anchor must be checked before the first load, an input fault must stop the
 * deploy before any file or pfctl call, and only a fully loaded deploy may save LKG copies. v2
 * renders the main rule set from NAT rules plus four policy anchors named with incarnation 5; v1
 * renders the main rule set and a user anchor from legacy fw rules, named with incarnation 3.
 */
#include <gtest/gtest.h>

#include "deploy_fixture.hpp"
#include "pf/deploy.hpp"
#include "pf/system_conf.hpp"
#include "policy_builders.hpp"

namespace zelkor::pf {
namespace {

using fixtures::DeployTest;
using fixtures::policy_rule;
using zelkor::testing::LogCapture;
using zelkor::testing::texts;

// Block without logging renders the default anchor as "block drop all". The one emergency rule is
// labelled panic, and with no System rule and tcp_strict left unset those two anchors render
// empty.
PolicyData bootstrap_policy() {
    PolicyData p;
    p.incarnation = 5;
    p.default_policy = DefaultPolicy::Block;
    p.default_log = false;
    auto r = policy_rule(Category::Emergency, "block");
    r.name = "panic";
    p.rules = {r};
    return p;
}

// A complete source NAT rule; clearing translated makes it invalid.
NatRule snat() {
    NatRule r;
    r.iface = "em0";
    r.from = "10.0.0.0/24";
    r.to = "any";
    r.translated = "198.51.100.7";
    return r;
}

using SystemV2Deploy = DeployTest;

// The expected main file comes from the same renderer, so this pins where that text is written and
// copied rather than the text itself.
TEST_F(SystemV2Deploy, EveryCheckBeforeTheFirstLoadThenAllCopies) {
    ASSERT_EQ(display(apply_system_v2(ops, paths, bootstrap_policy(), {snat()})), "ok");
    EXPECT_EQ(calls, (std::vector<std::string>{
                         "check_rules tmp/system.conf",
                         "check_anchor emergency tmp/pf_emergency_5.conf",
                         "check_anchor system tmp/pf_system_5.conf",
                         "check_anchor tcp_strict tmp/pf_tcp_strict_5.conf",
                         "check_anchor default tmp/pf_default_5.conf",
                         "load_rules tmp/system.conf",
                         "load_anchor emergency tmp/pf_emergency_5.conf",
                         "load_anchor system tmp/pf_system_5.conf",
                         "load_anchor tcp_strict tmp/pf_tcp_strict_5.conf",
                         "load_anchor default tmp/pf_default_5.conf",
                     }));
    const auto main = render_system_pf_conf_v2({snat()});
    ASSERT_TRUE(main);
    EXPECT_EQ(file("tmp/system.conf"), *main);
    EXPECT_EQ(lkg_files(), (std::map<std::string, std::string>{
                               {"system.conf", *main},
                               {"policy-emergency.conf", "block drop in quick inet from any to any label \"panic\"\n"},
                               {"policy-system.conf", ""},
                               {"tcp-strict.conf", ""},
                               {"default.conf", "block drop all\n"},
                           }));
}

// The second NAT rule, at index 1, is reported as rule-1, and the fault is found before
// system.conf is written.
TEST_F(SystemV2Deploy, NatFaultLoadsNothing) {
    auto bad = snat();
    bad.translated.reset();
    EXPECT_EQ(display(apply_system_v2(ops, paths, bootstrap_policy(), {snat(), bad})),
              "rule 'rule-1': translated is required");
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(file("tmp/system.conf"), "<none>");
}

// Whether the main rule set or an anchor is rejected, no load of any kind is recorded and the
// seeded system.conf stays the only copy.
TEST_F(SystemV2Deploy, ARejectedAnchorKeepsTheOldRuleSet) {
    for (const char* failing_call : {"check_rules tmp/system.conf", "check_anchor emergency tmp/pf_emergency_5.conf",
                                     "check_anchor default tmp/pf_default_5.conf"}) {
        calls.clear();
        failing = {failing_call};
        seed_lkg("system.conf");
        EXPECT_FALSE(apply_system_v2(ops, paths, bootstrap_policy(), {}));
        EXPECT_EQ(calls.back(), failing_call);
        for (const auto& c : calls) EXPECT_EQ(c.rfind("load", 0), std::string::npos) << c;
        EXPECT_EQ(lkg_files(), (std::map<std::string, std::string>{{"system.conf", "old\n"}}));
    }
}

// Eight calls: five checks, load_rules, the emergency load and the failing system load; tcp_strict
// and default are never loaded.
TEST_F(SystemV2Deploy, AFailedLoadStopsAndSavesNoCopy) {
    failing = {"load_anchor system tmp/pf_system_5.conf"};
    EXPECT_FALSE(apply_system_v2(ops, paths, bootstrap_policy(), {}));
    EXPECT_EQ(calls.size(), 8u);
    EXPECT_TRUE(lkg_files().empty());
}

using SystemV1Deploy = DeployTest;

// Rule 1 keeps the default scope and goes to the user anchor; rule 2 is scoped system and lands in
// the main rule set ahead of the anchor "user" line.
DeployData legacy() {
    DeployData d;
    d.incarnation = 3;
    FwRuleData pass;
    pass.action = "pass";
    pass.direction = "in";
    pass.iface = "em0";
    pass.from = "any";
    pass.to = "any";
    d.fw["1"] = pass;
    d.fw["2"] = pass;
    d.fw["2"].scope = "system";
    return d;
}

// Each LKG copy equals the file that was loaded.
TEST_F(SystemV1Deploy, ChecksBothFilesBeforeLoadingAndKeepsWhatWasLoaded) {
    ASSERT_EQ(display(apply_system_v1(ops, paths, legacy())), "ok");
    EXPECT_EQ(calls, (std::vector<std::string>{
                         "check_rules tmp/system.conf",
                         "check_anchor user tmp/user_3.conf",
                         "load_rules tmp/system.conf",
                         "load_anchor user tmp/user_3.conf",
                     }));
    EXPECT_EQ(file("tmp/user_3.conf"), "pass in on em0 from any to any keep state\n");
    EXPECT_NE(file("tmp/system.conf").find("pass in on em0 from any to any keep state\nanchor \"user\"\n"),
              std::string::npos);
    EXPECT_EQ(lkg_files(), (std::map<std::string, std::string>{{"system.conf", file("tmp/system.conf")},
                                                               {"user.conf", file("tmp/user_3.conf")}}));
}

// Two calls: the main check passes, the user check fails, and load_rules is never reached.
TEST_F(SystemV1Deploy, RejectedUserRulesLeaveTheMainRuleSetUnloaded) {
    failing = {"check_anchor user tmp/user_3.conf"};
    EXPECT_FALSE(apply_system_v1(ops, paths, legacy()));
    EXPECT_EQ(calls.size(), 2u);
    EXPECT_TRUE(lkg_files().empty());
}

// The legacy rules are validated before anything is rendered, so a to holding a newline and a
// second rule is refused with no pfctl call and no system.conf.
TEST_F(SystemV1Deploy, UncheckedSystemRuleTextIsRefused) {
    auto data = legacy();
    data.fw["2"].to = "any\npass out all";
    EXPECT_EQ(display(apply_system_v1(ops, paths, data)),
              "Legacy rules validation failed: fw rule '2': to invalid address 'any\npass out all'");
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(file("tmp/system.conf"), "<none>");
}

// The user load fails after the main rule set was loaded, yet no copy of either is saved.
TEST_F(SystemV1Deploy, AFailedLoadSavesNoCopy) {
    failing = {"load_anchor user tmp/user_3.conf"};
    EXPECT_FALSE(apply_system_v1(ops, paths, legacy()));
    EXPECT_TRUE(lkg_files().empty());
}

}  // namespace
}  // namespace zelkor::pf
