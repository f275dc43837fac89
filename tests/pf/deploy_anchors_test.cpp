/*
 * Tests apply_nat, apply_floating_ips and apply_user_rules against the DeployTest fixture, whose
 * ops mock records each check_anchor and load_anchor call in calls and fails any call listed in
 * failing. Each test builds input data, runs one apply function, then checks the order of recorded
 * calls, the rendered files under tmp/ and the last-known-good copies under lkg/. The incarnation
 * in the data names the temp file, so incarnation 7 yields tmp/nat_7.conf. Failure cases seed an
 * lkg file, expected to read "old\n", and check that it is left unchanged.
 */
#include <gtest/gtest.h>

#include "deploy_fixture.hpp"
#include "pf/deploy.hpp"
#include "pf/targets.hpp"

namespace zelkor::pf {
namespace {

using fixtures::DeployTest;
using zelkor::testing::LogCapture;
using zelkor::testing::texts;

// Builds a single source NAT rule whose rendering is kNatText.
NatData nat_data(std::uint64_t incarnation) {
    NatRule snat;
    snat.iface = "em0";
    snat.from = "10.0.0.0/24";
    snat.to = "0.0.0.0/0";
    snat.translated = "198.51.100.7";
    return NatData{incarnation, {snat}};
}

constexpr const char* kNatText = "nat on em0 inet from 10.0.0.0/24 to any -> 198.51.100.7\n";

using NatDeploy = DeployTest;

// Both the nat and user anchors pass their syntax checks before either is loaded. The user anchor
// gets an empty flush file, and only nat.conf is kept as last-known-good.
TEST_F(NatDeploy, ChecksBothAnchorsBeforeLoadingThenKeepsTheText) {
    ASSERT_EQ(display(apply_nat(ops, paths, nat_data(7))), "ok");
    EXPECT_EQ(calls, (std::vector<std::string>{
                         "check_anchor nat tmp/nat_7.conf",
                         "check_anchor user tmp/user_flush.conf",
                         "load_anchor nat tmp/nat_7.conf",
                         "load_anchor user tmp/user_flush.conf",
                     }));
    EXPECT_EQ(file("tmp/nat_7.conf"), kNatText);
    EXPECT_EQ(file("tmp/user_flush.conf"), "");
    EXPECT_EQ(lkg_files(), (std::map<std::string, std::string>{{"nat.conf", kNatText}}));
}

TEST_F(NatDeploy, NoRulesEmptiesBothAnchors) {
    // A stale flush file must be overwritten, not reused.
    dir.write("tmp/user_flush.conf", "pass all\n");  // left from somewhere: rewritten empty
    ASSERT_EQ(display(apply_nat(ops, paths, NatData{8, {}})), "ok");
    // With no rules, all four check and load calls still run.
    EXPECT_EQ(calls.size(), 4u);
    EXPECT_EQ(file("tmp/nat_8.conf"), "");
    EXPECT_EQ(file("tmp/user_flush.conf"), "");
    EXPECT_EQ(file("lkg/nat.conf"), "");
}

// Each case fails one step. The expected call count shows that no later step ran, and the error is
// compared as a prefix because the fixture's failure text follows the ": ".
TEST_F(NatDeploy, AFailedStepStopsTheRestAndKeepsTheOldLkg) {
    const struct {
        const char* failing;
        std::size_t calls;
        const char* error;
    } cases[] = {
        {"check_anchor nat tmp/nat_7.conf", 1, "PF anchor 'nat' syntax check failed for {D}/tmp/nat_7.conf: "},
        {"check_anchor user tmp/user_flush.conf", 2,
         "PF anchor 'user' syntax check failed for {D}/tmp/user_flush.conf: "},
        {"load_anchor nat tmp/nat_7.conf", 3, "Failed to load PF anchor 'nat' rules from {D}/tmp/nat_7.conf: "},
        {"load_anchor user tmp/user_flush.conf", 4,
         "Failed to load PF anchor 'user' rules from {D}/tmp/user_flush.conf: "},
    };
    for (const auto& c : cases) {
        // The fixture state carries across loop iterations, so the calls and the lkg seed are
        // reset for each case.
        calls.clear();
        failing = {c.failing};
        seed_lkg("nat.conf");
        const auto st = apply_nat(ops, paths, nat_data(7));
        ASSERT_FALSE(st);
        std::string want = c.error;
        // {D} stands for the fixture directory, so the expected paths come out absolute.
        want.replace(want.find("{D}"), 3, dir.path());
        EXPECT_EQ(display(st).substr(0, want.size()), want);
        EXPECT_EQ(calls.size(), c.calls) << c.failing;
        EXPECT_EQ(calls.back(), c.failing);
        EXPECT_EQ(file("lkg/nat.conf"), "old\n");
    }
}

TEST_F(NatDeploy, RenderFaultWritesNothingAndRunsNothing) {
    auto data = nat_data(7);
    // Dropping translated makes rendering fail before any file is written. The rule is named by
    // its index, so the first rule is 'rule-0'.
    data.rules.front().translated.reset();
    EXPECT_EQ(display(apply_nat(ops, paths, data)), "rule 'rule-0': translated is required");
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(file("tmp/nat_7.conf"), "<none>");
    EXPECT_EQ(file("tmp/user_flush.conf"), "<none>");
}

TEST_F(NatDeploy, WriteFaultIsAConfigErrorWithTheSystemText) {
    // The prefix points into a directory that does not exist, so the temp write fails before any
    // pfctl-style call runs.
    paths.nat_tmp_prefix = dir.file("missing/nat");
    const auto st = apply_nat(ops, paths, nat_data(7));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind, PfError::Kind::Config);
    EXPECT_EQ(display(st), "No such file or directory (os error 2)");
    EXPECT_TRUE(calls.empty());
}

using FipDeploy = DeployTest;

TEST_F(FipDeploy, LoadsBinatLinesAndKeepsThem) {
    // Each binding gives one binat line with the public address after the arrow and the private
    // address as the source.
    FloatingIpData data{3, {{"198.51.100.7", "10.0.0.7", "em0"}, {"198.51.100.8", "10.0.0.8", "em1"}}};
    ASSERT_EQ(display(apply_floating_ips(ops, paths, data)), "ok");
    EXPECT_EQ(calls, (std::vector<std::string>{"check_anchor fip tmp/fip_3.conf", "load_anchor fip tmp/fip_3.conf"}));
    const std::string text =
        "binat on em0 inet from 10.0.0.7 to any -> 198.51.100.7\n"
        "binat on em1 inet from 10.0.0.8 to any -> 198.51.100.8\n";
    EXPECT_EQ(file("tmp/fip_3.conf"), text);
    EXPECT_EQ(lkg_files(), (std::map<std::string, std::string>{{"fip.conf", text}}));
}

// First an empty binding list yields an empty kept file. Then a failed check at incarnation 5
// stops after one call and keeps the seeded lkg.
TEST_F(FipDeploy, NoBindingsEmptiesTheAnchorAndAFailedCheckChangesNothing) {
    ASSERT_EQ(display(apply_floating_ips(ops, paths, FloatingIpData{4, {}})), "ok");
    EXPECT_EQ(file("lkg/fip.conf"), "");

    seed_lkg("fip.conf");
    calls.clear();
    failing = {"check_anchor fip tmp/fip_5.conf"};
    EXPECT_FALSE(apply_floating_ips(ops, paths, FloatingIpData{5, {{"198.51.100.7", "10.0.0.7", "em0"}}}));
    EXPECT_EQ(calls.size(), 1u);
    EXPECT_EQ(file("lkg/fip.conf"), "old\n");
}

using UserRulesDeploy = DeployTest;

// Holds one RDR rule and one pass rule at incarnation 42, which names tmp/user_42.conf.
DeployData legacy_rules() {
    DeployData data;
    data.incarnation = 42;
    NatRuleData rdr;
    rdr.action = "RDR";
    rdr.iface = "em0";
    rdr.from = "any";
    rdr.to = "203.0.113.5";
    rdr.nat_at = "10.0.0.5";
    data.nat = {rdr};
    FwRuleData pass;
    pass.action = "pass";
    pass.direction = "in";
    pass.iface = "em0";
    pass.from = "any";
    pass.to = "10.0.0.5";
    data.fw["1"] = pass;
    return data;
}

TEST_F(UserRulesDeploy, LoadsTheUserFileAndKeepsItsContent) {
    ASSERT_EQ(display(apply_user_rules(ops, paths, legacy_rules())), "ok");
    EXPECT_EQ(calls,
              (std::vector<std::string>{"check_anchor user tmp/user_42.conf", "load_anchor user tmp/user_42.conf"}));
    const std::string text =
        "rdr on em0 inet from any to 203.0.113.5 -> 10.0.0.5\n"
        "pass in on em0 from any to 10.0.0.5 keep state\n";
    EXPECT_EQ(file("tmp/user_42.conf"), text);
    EXPECT_EQ(lkg_files(), (std::map<std::string, std::string>{{"user.conf", text}}));
}

TEST_F(UserRulesDeploy, UncheckedTextIsRefusedBeforeAnythingIsWritten) {
    auto data = legacy_rules();
    // Newlines in fields would inject extra pf lines. Validation reports every fault, nat before
    // fw and joined with "; ", and nothing runs.
    data.fw["1"].iface = "em0 from any to any\npass all #";
    data.nat[0].nat_at = "10.0.0.5\nrdr-anchor evil";
    seed_lkg("user.conf");
    EXPECT_EQ(display(apply_user_rules(ops, paths, data)),
              "Legacy rules validation failed: nat rule 0: nat_at invalid address '10.0.0.5\nrdr-anchor evil'; "
              "fw rule '1': invalid interface 'em0 from any to any\npass all #'");
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(file("tmp/user_42.conf"), "<none>");
    EXPECT_EQ(file("lkg/user.conf"), "old\n");
}

TEST_F(UserRulesDeploy, FailedLoadKeepsTheOldLkg) {
    seed_lkg("user.conf");
    // Only the load fails, after the check passes.
    failing = {"load_anchor user tmp/user_42.conf"};
    EXPECT_FALSE(apply_user_rules(ops, paths, legacy_rules()));
    EXPECT_EQ(file("lkg/user.conf"), "old\n");
}

TEST_F(UserRulesDeploy, AFileThatCannotBeReadBackFailsAndPutsTheOldLkgBack) {
    seed_lkg("user.conf");
    // This load succeeds but deletes the temp file, so reading it back for the LKG fails. The user
    // anchor is then reloaded from lkg/user.conf.
    ON_CALL(ops, load_anchor(::testing::_, ::testing::_))
        .WillByDefault(::testing::Invoke([this](const std::string& anchor, const std::string& file) {
            calls.push_back("load_anchor " + anchor + " " + file.substr(dir.path().size() + 1));
            // Only files under tmp/ are removed, so the reload from lkg still finds its file.
            if (file.rfind(dir.file("tmp/"), 0) == 0) std::filesystem::remove(file);
            return PfStatus{};
        }));
    EXPECT_EQ(display(apply_user_rules(ops, paths, legacy_rules())),
              "Failed to save user LKG: Failed to read " + dir.file("tmp/user_42.conf") +
                  ": No such file or directory (os error 2)");
    EXPECT_EQ(calls.back(), "load_anchor user lkg/user.conf");
    EXPECT_EQ(file("lkg/user.conf"), "old\n");
}

}  // namespace
}  // namespace zelkor::pf
