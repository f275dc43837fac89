// A deploy whose last-known-good copies cannot be saved is a failed deploy: pf gets back what the
// next start would load, and every older copy stays as it was.

#include <cerrno>
#include <fstream>
#include <functional>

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
using zelkor::testing::read_file;
using zelkor::testing::texts;

PolicyData unsaved_policy(Category first, Category second) {
    PolicyData p;
    p.incarnation = 9;
    p.tcp_strict = true;
    p.rules = {policy_rule(first), policy_rule(second, "block")};
    return p;
}

NatRule unsaved_nat_rule() {
    NatRule r;
    r.iface = "em0";
    r.from = "10.0.0.0/24";
    r.to = "any";
    r.translated = "198.51.100.7";
    return r;
}

DeployData unsaved_legacy() {
    DeployData d;
    d.incarnation = 3;
    FwRuleData pass;
    pass.action = "pass";
    pass.direction = "in";
    pass.iface = "em0";
    pass.from = "any";
    pass.to = "any";
    d.fw["1"] = pass;
    return d;
}

// One scratch host per case.
struct UnsavedLkgHost : DeployTest {
    void TestBody() override {}
    using DeployTest::block_lkg_save;
    using DeployTest::calls;
    using DeployTest::dir;
    using DeployTest::display;
    using DeployTest::ops;
    using DeployTest::paths;
    using DeployTest::seed_lkg;
};

using DeployWithoutLkg = DeployTest;

TEST(DeployWithoutLkgCopies, FailsAndPutsTheOlderCopiesBack) {
    using Deploy = std::function<PfStatus(PfctlOps&, const PfPaths&)>;
    const struct Case {
        const char* name;
        Deploy deploy;
        std::vector<std::string> previous;  // the copies an earlier deploy left
        std::string blocked;                // the copy that cannot be saved
        std::string error;                  // start of the deploy's error
        std::vector<std::string> put_back;  // the last pfctl calls
    } cases[] = {
        {"NAT", [](auto& o, auto& p) { return apply_nat(o, p, NatData{7, {unsaved_nat_rule()}}); },
         {"nat.conf"}, "nat.conf",
         "Failed to save NAT LKG: Failed to write temporary LKG file {D}/lkg/nat.conf.tmp: Is a directory",
         {"check_anchor nat lkg/nat.conf", "load_anchor nat lkg/nat.conf"}},
        {"floating IPs",
         [](auto& o, auto& p) { return apply_floating_ips(o, p, FloatingIpData{4, {{"198.51.100.7", "10.0.0.7", "em0"}}}); },
         {"fip.conf"}, "fip.conf", "Failed to save floating IP LKG: ",
         {"check_anchor fip lkg/fip.conf", "load_anchor fip lkg/fip.conf"}},
        // The last copy fails: none of the four is replaced.
        {"policy",
         [](auto& o, auto& p) {
             return apply_policy(o, p, unsaved_policy(Category::SharedPre, Category::LocalGw),
                                 UserApplyPlan::full_reload(), MainApplyPlan{true, true});
         },
         {"policy-shared_pre.conf", "policy-local_gw.conf", "tcp-strict.conf", "default.conf"}, "default.conf",
         "Failed to save 'default' anchor LKG: Failed to write temporary LKG file {D}/lkg/default.conf.tmp: ",
         {"check_anchor shared_pre lkg/policy-shared_pre.conf", "load_anchor shared_pre lkg/policy-shared_pre.conf",
          "check_anchor local_gw lkg/policy-local_gw.conf", "load_anchor local_gw lkg/policy-local_gw.conf",
          "check_anchor tcp_strict lkg/tcp-strict.conf", "load_anchor tcp_strict lkg/tcp-strict.conf",
          "check_anchor default lkg/default.conf", "load_anchor default lkg/default.conf"}},
        // An anchor without an older copy is emptied, as a start would leave it.
        {"policy, tables only",
         [](auto& o, auto& p) {
             return apply_policy(o, p, unsaved_policy(Category::SharedPre, Category::LocalGw),
                                 UserApplyPlan::tables_only({"servers"}), MainApplyPlan{false, false});
         },
         {"policy-shared_pre.conf"}, "policy-shared_pre.conf", "Failed to save policy LKG (SharedPre): ",
         {"check_anchor shared_pre lkg/policy-shared_pre.conf", "load_anchor shared_pre lkg/policy-shared_pre.conf",
          "load_anchor local_gw tmp/pf_local_gw_empty.conf"}},
        {"bootstrap v2",
         [](auto& o, auto& p) {
             return apply_system_v2(o, p, unsaved_policy(Category::Emergency, Category::System), {unsaved_nat_rule()});
         },
         {"system.conf", "policy-emergency.conf", "policy-system.conf", "tcp-strict.conf", "default.conf"},
         "system.conf", "Failed to save system LKG: ",
         {"check_rules lkg/system.conf", "load_rules lkg/system.conf",
          "check_anchor emergency lkg/policy-emergency.conf", "load_anchor emergency lkg/policy-emergency.conf",
          "check_anchor system lkg/policy-system.conf", "load_anchor system lkg/policy-system.conf",
          "check_anchor tcp_strict lkg/tcp-strict.conf", "load_anchor tcp_strict lkg/tcp-strict.conf",
          "check_anchor default lkg/default.conf", "load_anchor default lkg/default.conf"}},
        // No older main rule set: the pass-all rule set a start falls back to.
        {"first bootstrap v2",
         [](auto& o, auto& p) {
             return apply_system_v2(o, p, unsaved_policy(Category::Emergency, Category::System), {});
         },
         {}, "tcp-strict.conf", "Failed to save 'tcp_strict' anchor LKG: ",
         {"check_rules tmp/pf.conf", "load_rules tmp/pf.conf", "load_anchor emergency tmp/pf_emergency_empty.conf",
          "load_anchor system tmp/pf_system_empty.conf", "load_anchor tcp_strict tmp/pf_tcp_strict_empty.conf",
          "load_anchor default tmp/pf_default_empty.conf"}},
        {"legacy rules", [](auto& o, auto& p) { return apply_user_rules(o, p, unsaved_legacy()); }, {"user.conf"},
         "user.conf", "Failed to save user LKG: ",
         {"check_anchor user lkg/user.conf", "load_anchor user lkg/user.conf"}},
        {"legacy bootstrap", [](auto& o, auto& p) { return apply_system_v1(o, p, unsaved_legacy()); },
         {"system.conf", "user.conf"}, "user.conf", "Failed to save user LKG: ",
         {"check_rules lkg/system.conf", "load_rules lkg/system.conf", "check_anchor user lkg/user.conf",
          "load_anchor user lkg/user.conf"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UnsavedLkgHost t;
        std::map<std::string, std::string> before;
        for (const auto& name : c.previous) {
            t.seed_lkg(name);
            before[name] = "old\n";
        }
        t.block_lkg_save(c.blocked);
        before[c.blocked + ".tmp"] = "<directory>";
        LogCapture logs;

        const std::string error = t.display(c.deploy(t.ops, t.paths));
        std::string want = c.error;
        if (const auto at = want.find("{D}"); at != std::string::npos) want.replace(at, 3, t.dir.path());
        EXPECT_EQ(error.rfind(want, 0), 0u) << error;

        ASSERT_GE(t.calls.size(), c.put_back.size());
        EXPECT_EQ(std::vector<std::string>(t.calls.end() - static_cast<std::ptrdiff_t>(c.put_back.size()), t.calls.end()),
                  c.put_back);
        std::map<std::string, std::string> after;
        for (const auto& e : std::filesystem::directory_iterator(t.dir.file("lkg"))) {
            after[e.path().filename().string()] = e.is_directory() ? "<directory>" : read_file(e.path().string());
        }
        EXPECT_EQ(after, before);
        for (const auto& line : texts(logs)) EXPECT_EQ(line.find("Last known good PF config saved"), std::string::npos);
    }
}

// The same with the whole LKG directory gone: nothing to go back to, every anchor is emptied.
TEST_F(DeployWithoutLkg, NoDirectoryEmptiesWhatTheDeployLoaded) {
    lkg_into("missing");
    EXPECT_EQ(display(apply_nat(ops, paths, NatData{7, {unsaved_nat_rule()}})),
              "Failed to save NAT LKG: Failed to write temporary LKG file " + dir.file("missing/nat.conf.tmp") +
                  ": No such file or directory (os error 2)");
    EXPECT_EQ(calls.back(), "load_anchor nat tmp/pf_nat_empty.conf");
    EXPECT_EQ(file("tmp/pf_nat_empty.conf"), "");
}

// An LKG directory that cannot be looked into (a link to itself here, an I/O error on a host) may
// still hold the previous rules: nothing is emptied nor replaced by pass-all on that guess, and the
// reply names what keeps the deploy's rules.
TEST_F(DeployWithoutLkg, LkgThatCannotBeExaminedKeepsWhatTheDeployLoaded) {
    std::filesystem::create_directory_symlink("loop", dir.file("loop"));
    lkg_into("loop");
    const auto unknown = [&](const std::string& file) {
        return "Cannot examine LKG " + dir.file("loop/" + file) + ": " + errno_text(ELOOP);
    };

    const std::string nat = display(apply_nat(ops, paths, NatData{7, {unsaved_nat_rule()}}));
    EXPECT_EQ(nat.substr(nat.find("; ")), "; Anchor 'nat' keeps the rules of this deploy: " + unknown("nat.conf"));
    EXPECT_EQ(calls.back(), "load_anchor user tmp/user_flush.conf");

    calls.clear();
    const std::string v1 = display(apply_system_v1(ops, paths, unsaved_legacy()));
    EXPECT_EQ(v1.substr(v1.find("; ")), "; The main rule set keeps the rules of this deploy: " + unknown("system.conf") +
                                            "; Anchor 'user' keeps the rules of this deploy: " + unknown("user.conf"));
    EXPECT_EQ(calls.back().rfind("load_anchor user tmp/user", 0), 0u) << calls.back();
    EXPECT_EQ(file("tmp/pf.conf"), "<none>");
}

// The previous rules of a put-back are unknown when their LKG cannot be read (a regular file whose
// read fails with EIO stands in for an open or read refused once) or was moved aside by an earlier
// start (its mark stands): the anchor keeps what the deploy loaded, never emptied on that guess,
// and the reply names why.
TEST_F(DeployWithoutLkg, AnLkgThatIsUnknownKeepsWhatTheDeployLoaded) {
    const std::string eio = "/proc/self/mem";
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::string why;  // what keeps the deploy's rules
    };
    const Case cases[] = {
        {"read fails", [&] { paths.nat_lkg = eio; },
         "Cannot examine LKG " + eio + ": " + errno_text(EIO)},
        {"moved aside by an earlier start",
         [&] {
             lkg_into("lkg");
             std::filesystem::create_directories(dir.file("lkg"));
             std::ofstream(dir.file("lkg/nat.conf.moved-aside")) << dir.file("lkg/nat.conf.damaged-1") << "\n"
                                                                  << "found a fifo, not a regular file\n";
             // The save cannot put its temporary where a directory stands whose move cannot be marked.
             std::filesystem::create_directories(dir.file("lkg/nat.conf.tmp"));
             std::filesystem::create_directories(dir.file("lkg/nat.conf.tmp.moved-aside"));
         },
         "LKG " + dir.file("lkg/nat.conf") + " is unusable (found a fifo, not a regular file) and was moved aside as " +
             dir.file("lkg/nat.conf.damaged-1") + ": nothing restored, what runs is left as it runs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        calls.clear();
        const std::string nat = display(apply_nat(ops, paths, NatData{7, {unsaved_nat_rule()}}));
        ASSERT_NE(nat.find("; "), std::string::npos) << nat;
        EXPECT_EQ(nat.substr(nat.find("; ")), "; Anchor 'nat' keeps the rules of this deploy: " + c.why);
        EXPECT_EQ(calls.back(), "load_anchor user tmp/user_flush.conf") << "no anchor emptied";
    }
}

}  // namespace
}  // namespace zelkor::pf
