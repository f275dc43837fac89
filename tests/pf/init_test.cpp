/*
 * Tests init_pf, which prepares the host (kernel module, forwarding sysctl, enabling pf) and then
 * restores pf rules from last-known-good (LKG) files, and tests load_anchor_lkg for a single
 * anchor. The InitPf fixture backs pfctl with a recorder that notes each call as "op [anchor]
 * file" relative to a scratch directory and fails the calls listed in `failing`. Tests compare
 * those calls, the captured log texts and the result's is_v2, fw_error, nat_error and fip_error. A
 * system LKG containing the text anchor "local_gw" selects the v2 anchor set, and any other text
 * selects the v1 "user" anchor. A missing system LKG brings a written pass-all rule set, while an
 * unusable one leaves pf's rules alone.
 */
#include "pf/init.hpp"

#include <cerrno>
#include <map>
#include <regex>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../support/moved_aside.hpp"
#include "../support/unreadable_file.hpp"
#include "fakes.hpp"
#include "pf/targets.hpp"

namespace zelkor::pf {
namespace {

using testing::LogCapture;
using testing::MockPfctlOps;
using testing::MockPfHost;
using testing::nonzero_pfctl;
using testing::read_file;
using testing::TempDir;
using ::testing::_;
using ::testing::Invoke;
using ::testing::NiceMock;
using ::testing::Return;

// kV1Text lacks the local_gw anchor and so selects v1; kV2Text contains it and selects v2.
constexpr const char* kV1Text = "set skip on lo0\nnat-anchor \"user\"\nanchor \"user\"\nanchor \"dhcp\"\n";
constexpr const char* kV2Text =
    "set skip on lo0\nbinat-anchor \"fip\"\nanchor \"emergency\"\nanchor \"system\"\nanchor \"shared_pre\"\n"
    "anchor \"local_gw\"\nanchor \"auto_service\"\nanchor \"tcp_strict\"\nblock drop all\nanchor \"default\"\n";

// Every file of the restore inside one scratch directory, named by its last part.
PfPaths paths_in(const TempDir& dir) {
    PfPaths p = default_pf_paths();
    p.system_lkg = dir.file("system.conf");
    p.user_lkg = dir.file("user.conf");
    p.policy_lkg_prefix = dir.file("policy");
    p.nat_lkg = dir.file("nat.conf");
    p.fip_lkg = dir.file("fip.conf");
    p.default_lkg = dir.file("default.conf");
    p.tcp_strict_lkg = dir.file("tcp-strict.conf");
    p.pass_all_conf = dir.file("pf.conf");
    // The interrupted-save test expects only system.conf and nat.conf to remain afterwards, so
    // init_pf must leave no file at these shared temp paths.
    for (auto* s : {&p.system_conf_tmp, &p.user_tmp_prefix, &p.tmp_prefix, &p.nat_tmp_prefix, &p.fip_tmp_prefix}) {
        *s = dir.file("unused");
    }
    return p;
}

// pfctl of a fake host: records each operation as "op [anchor] file" with the scratch directory
// cut off, and fails the ones listed with stderr "rejected".
class InitPf : public ::testing::Test {
protected:
    InitPf() {
        // Cutting dir.path() plus its slash assumes every file handed to pfctl sits directly in
        // dir. For example, "{D}/nat.conf" checked in anchor "nat" is recorded as "check_anchor
        // nat nat.conf". A failing call gets the matching PfError, whose command text carries "-a
        // <anchor> " for anchor operations and "-n" for checks.
        auto record = [this](std::string op, const std::string& anchor, const std::string& file) -> PfStatus {
            std::string name = file.substr(dir.path().size() + 1);
            std::string call = anchor.empty() ? op + " " + name : op + " " + anchor + " " + name;
            calls.push_back(call);
            // Calls not listed in `failing` succeed.
            if (!failing.count(call)) return {};
            const std::string a = anchor.empty() ? "" : "-a " + anchor + " ";
            if (op == "check_rules") return tl::unexpected(PfError::syntax_check(file, cmd("-n -f " + file)));
            if (op == "load_rules") return tl::unexpected(PfError::load(file, cmd("-f " + file)));
            if (op == "check_anchor")
                return tl::unexpected(PfError::anchor_syntax_check(anchor, file, cmd(a + "-n -f " + file)));
            // Only load_anchor reaches this line, since just four operations are wired to record.
            return tl::unexpected(PfError::anchor_load(anchor, file, cmd(a + "-f " + file)));
        };
        ON_CALL(ops, check_rules(_)).WillByDefault(Invoke([record](auto& f) { return record("check_rules", "", f); }));
        ON_CALL(ops, load_rules(_)).WillByDefault(Invoke([record](auto& f) { return record("load_rules", "", f); }));
        ON_CALL(ops, check_anchor(_, _))
            .WillByDefault(Invoke([record](auto& a, auto& f) { return record("check_anchor", a, f); }));
        ON_CALL(ops, load_anchor(_, _))
            .WillByDefault(Invoke([record](auto& a, auto& f) { return record("load_anchor", a, f); }));
        // Table operations are not part of a restore; any call to them fails the test.
        EXPECT_CALL(ops, replace_table(_, _, _)).Times(0);
        EXPECT_CALL(ops, kill_table(_, _)).Times(0);
        // Host steps succeed by default, so tests reach the rule restore.
        ON_CALL(host, load_kernel_module(_)).WillByDefault(Return(Status{}));
        ON_CALL(host, set_sysctl(_, _)).WillByDefault(Return(Status{}));
        ON_CALL(host, enable_pf()).WillByDefault(Return(PfStatus{}));
    }

    // Exit code 1 and stderr "rejected" make every expected failure text end in "failed (code 1):
    // rejected".
    static utils::CommandError cmd(const std::string& args) { return nonzero_pfctl(args, 1, "rejected"); }

    // Expected texts are written with "{D}" for the scratch directory.
    std::string at(const std::string& text) const { return fmt::format(fmt::runtime(text), fmt::arg("D", dir.path())); }
    std::vector<std::string> at(const std::vector<std::string>& texts) const {
        std::vector<std::string> out;
        for (const auto& t : texts) out.push_back(at(t));
        return out;
    }

    // By default the file holds a one-line rule set that the recorder never inspects.
    void create(const std::string& name, const std::string& text = "pass quick all\n") {
        dir.write(name, text);
    }
    void create_all_anchor_lkgs() {
        // These are the v1 and v2 files together, including policy-auto_service.conf, whose
        // presence shows that the v2 restore skips that anchor even when its file exists.
        for (const char* f : {"policy-emergency.conf", "policy-system.conf", "policy-shared_pre.conf",
                              "policy-local_gw.conf", "policy-auto_service.conf", "tcp-strict.conf", "default.conf",
                              "nat.conf", "fip.conf", "user.conf"}) {
            create(f);
        }
    }

    // dir must be declared before paths, because paths_in(dir) runs in member declaration order.
    TempDir dir;
    PfPaths paths = paths_in(dir);
    NiceMock<MockPfctlOps> ops;
    NiceMock<MockPfHost> host;
    // The record lambda captures this and reads `failing` and writes `calls` on each pfctl call.
    std::vector<std::string> calls;
    std::set<std::string> failing;
    LogCapture logs;
};

// The v2 restore order: five policy anchors, then tcp_strict, default, nat and fip, each checked
// before it is loaded. auto_service and user are absent.
const std::vector<std::string> kV2AnchorCalls = {
    "check_anchor emergency policy-emergency.conf",   "load_anchor emergency policy-emergency.conf",
    "check_anchor system policy-system.conf",         "load_anchor system policy-system.conf",
    "check_anchor shared_pre policy-shared_pre.conf", "load_anchor shared_pre policy-shared_pre.conf",
    "check_anchor local_gw policy-local_gw.conf",     "load_anchor local_gw policy-local_gw.conf",
    "check_anchor tcp_strict tcp-strict.conf",        "load_anchor tcp_strict tcp-strict.conf",
    "check_anchor default default.conf",              "load_anchor default default.conf",
    "check_anchor nat nat.conf",                      "load_anchor nat nat.conf",
    "check_anchor fip fip.conf",                      "load_anchor fip fip.conf",
};

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// With no system LKG present, the first check_rules is the pass-all one, so this pins all three
// host steps ahead of any pfctl call.
TEST_F(InitPf, HostPreparationRunsFirstInOrder) {
    ::testing::InSequence order;
    EXPECT_CALL(host, load_kernel_module("pf"));
    EXPECT_CALL(host, set_sysctl("net.inet.ip.forwarding", 1));
    EXPECT_CALL(host, enable_pf());
    EXPECT_CALL(ops, check_rules(_));

    ASSERT_TRUE(init_pf(ops, paths, host));
}

// A failing host step returns its message unchanged, skips the later steps and makes no pfctl
// call.
TEST_F(InitPf, HostPreparationFailureEndsTheRestore) {
    struct Case {
        const char* name;
        std::function<void(MockPfHost&)> setup;
        std::string error;
    };
    const Case cases[] = {
        {"kldload", [](MockPfHost& h) {
             EXPECT_CALL(h, load_kernel_module("pf")).WillOnce(Return(fail("Failed to load kernel module pf: nope")));
             EXPECT_CALL(h, set_sysctl(_, _)).Times(0);
         },
         "Failed to load kernel module pf: nope"},
        {"sysctl", [](MockPfHost& h) {
             EXPECT_CALL(h, set_sysctl(_, _)).WillOnce(Return(fail("Failed to set sysctl net.inet.ip.forwarding=1: x")));
             EXPECT_CALL(h, enable_pf()).Times(0);
         },
         "Failed to set sysctl net.inet.ip.forwarding=1: x"},
        {"enable", [](MockPfHost& h) {
             EXPECT_CALL(h, enable_pf()).WillOnce(Return(tl::unexpected(PfError::enable("pfctl: no /dev/pf\n"))));
         },
         "Failed to enable PF: pfctl: no /dev/pf\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh host per case keeps one case's EXPECT_CALLs from accumulating on the fixture's
        // host.
        NiceMock<MockPfHost> h;
        ON_CALL(h, load_kernel_module(_)).WillByDefault(Return(Status{}));
        ON_CALL(h, set_sysctl(_, _)).WillByDefault(Return(Status{}));
        ON_CALL(h, enable_pf()).WillByDefault(Return(PfStatus{}));
        c.setup(h);
        calls.clear();

        auto r = init_pf(ops, paths, h);

        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, c.error);
        EXPECT_TRUE(calls.empty());
    }
}

// Which rule sets get restored, from which files present and which pfctl runs failing.
struct RestoreCase {
    const char* name;
    std::optional<std::string> system_text;  // none: no system LKG
    bool anchor_files;                       // every anchor LKG file present
    std::set<std::string> failing;
    std::vector<std::string> calls;
    bool is_v2;
    std::optional<std::string> fip_error;
    std::vector<std::string> logs;
    std::optional<std::string> fw_error = std::nullopt;
    std::optional<std::string> nat_error = std::nullopt;
};

// The aside names of a case's moves, whose time the table cannot know: "{path}.damaged-{T}".
std::string without_stamps(std::string text) {
    static const std::regex stamp(R"(\.damaged-[0-9]{8}T[0-9]{6}Z)");
    return std::regex_replace(text, stamp, ".damaged-{T}");
}
std::vector<std::string> without_stamps(std::vector<std::string> texts) {
    for (auto& t : texts) t = without_stamps(std::move(t));
    return texts;
}
std::optional<std::string> without_stamps(const std::optional<std::string>& text) {
    return text ? std::optional(without_stamps(*text)) : std::nullopt;
}

const std::vector<std::string> kPassAllCalls = {"check_rules pf.conf", "load_rules pf.conf"};
// The one path that writes pf.conf: no system LKG was found at all.
const std::vector<std::string> kPassAllLogs = {"No valid last known good config, using pass-all",
                                               "PF bootstrap rules saved to {D}/pf.conf"};

std::vector<RestoreCase> restore_cases() {
    const auto v2_loaded = std::vector<std::string>{"Loaded system LKG from {D}/system.conf"};
    auto v2_anchor_logs = [] {
        std::vector<std::string> l;
        for (auto [a, f] : std::vector<std::pair<std::string, std::string>>{
                 {"emergency", "policy-emergency.conf"}, {"system", "policy-system.conf"},
                 {"shared_pre", "policy-shared_pre.conf"}, {"local_gw", "policy-local_gw.conf"},
                 {"tcp_strict", "tcp-strict.conf"}, {"default", "default.conf"}, {"nat", "nat.conf"},
                 {"fip", "fip.conf"}}) {
            l.push_back("Loaded LKG for anchor '" + a + "' from {D}/" + f);
        }
        return l;
    }();
    // Logged only when the main rule set loaded. Otherwise the run ends with "PF initialized
    // without its main rule set".
    const std::string v2_done = "PF initialized with last known good config (v2: true)";
    const std::string v1_done = "PF initialized with last known good config (v2: false)";
    const std::string fip_check_error =
        "LKG for anchor 'fip' failed syntax check: PF anchor 'fip' syntax check failed for {D}/fip.conf: "
        "/sbin/pfctl -a fip -n -f {D}/fip.conf failed (code 1): rejected";
    // What pfctl's check refuses is damage: moved aside, told, nothing loaded in its place.
    const auto refused = [](const std::string& file) {
        return std::vector<std::string>{
            "Moved {D}/" + file + " aside as {D}/" + file + ".damaged-{{T}}: pfctl refused it: failed (code 1): rejected",
            "LKG {D}/" + file + " is unusable (pfctl refused it: failed (code 1): rejected) and was moved aside as {D}/" +
                file + ".damaged-{{T}}: nothing restored, what runs is left as it runs"};
    };
    // When the main rule set is refused or fails to load, only nat and fip are restored: no policy
    // anchors and no pass-all.
    const std::vector<std::string> nat_fip_calls = {"check_anchor nat nat.conf", "load_anchor nat nat.conf",
                                                    "check_anchor fip fip.conf", "load_anchor fip fip.conf"};
    const std::vector<std::string> nat_fip_logs = {"Loaded LKG for anchor 'nat' from {D}/nat.conf",
                                                   "Loaded LKG for anchor 'fip' from {D}/fip.conf",
                                                   "PF initialized without its main rule set: pf keeps the rules it has"};
    const std::string main_load_error =
        "Failed to load system LKG, what runs is left as it runs: Failed to load PF rules from {D}/system.conf: "
        "/sbin/pfctl -f {D}/system.conf failed (code 1): rejected";

    // Removes every element equal to drop, not just the first.
    auto without = [](std::vector<std::string> v, const std::string& drop) {
        std::erase(v, drop);
        return v;
    };

    // The table shows which component owns each failure. A refused main, policy or user LKG sets
    // fw_error. A refused or failing fip sets fip_error. A main load failure sets fw_error without
    // moving the file. Load failures of nat, a policy anchor or user are only logged. A refused
    // anchor skips its load, and a missing anchor file is logged and left empty.
    return {
        {"first start without any LKG", std::nullopt, false, {}, kPassAllCalls, false, std::nullopt,
         concat({"System LKG not found at {D}/system.conf"}, kPassAllLogs)},
        {"system LKG refused by pfctl: moved aside, no pass-all, nat and fip restored on their own", kV2Text, true,
         {"check_rules system.conf"}, concat({"check_rules system.conf"}, nat_fip_calls), false, std::nullopt,
         concat(concat({"System LKG failed syntax check: PF syntax check failed for {D}/system.conf: /sbin/pfctl -n -f "
                        "{D}/system.conf failed (code 1): rejected"},
                       refused("system.conf")),
                nat_fip_logs),
         refused("system.conf")[1]},
        {"system LKG fails to load: no pass-all, nat and fip restored on their own", kV2Text, true,
         {"load_rules system.conf"}, concat({"check_rules system.conf", "load_rules system.conf"}, nat_fip_calls),
         false, std::nullopt, concat({main_load_error}, nat_fip_logs), main_load_error},
        {"v2: every anchor in order, not auto_service, not user", kV2Text, true, {},
         concat({"check_rules system.conf", "load_rules system.conf"}, kV2AnchorCalls), true, std::nullopt,
         concat(concat(v2_loaded, v2_anchor_logs), {v2_done})},
        {"v2 marker inside a comment counts", std::string("# anchor \"local_gw\" was here\npass all\n"), true, {},
         concat({"check_rules system.conf", "load_rules system.conf"}, kV2AnchorCalls), true, std::nullopt,
         concat(concat(v2_loaded, v2_anchor_logs), {v2_done})},
        {"v2 fip LKG refused by pfctl becomes fip_error", kV2Text, true, {"check_anchor fip fip.conf"},
         concat({"check_rules system.conf", "load_rules system.conf"},
                without(kV2AnchorCalls, "load_anchor fip fip.conf")),
         true, refused("fip.conf")[1],
         concat(concat(concat(v2_loaded, without(v2_anchor_logs, "Loaded LKG for anchor 'fip' from {D}/fip.conf")),
                       concat({fip_check_error}, refused("fip.conf"))),
                {v2_done})},
        {"v2 fip LKG failing to load becomes fip_error", kV2Text, true, {"load_anchor fip fip.conf"},
         concat({"check_rules system.conf", "load_rules system.conf"}, kV2AnchorCalls), true,
         "Failed to load LKG for anchor 'fip': Failed to load PF anchor 'fip' rules from {D}/fip.conf: /sbin/pfctl "
         "-a fip -f {D}/fip.conf failed (code 1): rejected",
         concat(concat(v2_loaded, without(v2_anchor_logs, "Loaded LKG for anchor 'fip' from {D}/fip.conf")),
                {"Failed to load LKG for anchor 'fip': Failed to load PF anchor 'fip' rules from {D}/fip.conf: "
                 "/sbin/pfctl -a fip -f {D}/fip.conf failed (code 1): rejected",
                 v2_done})},
        {"v2 other anchors: one refused fails fw, one failing to load is only logged", kV2Text, true,
         {"check_anchor system policy-system.conf", "load_anchor nat nat.conf"},
         concat({"check_rules system.conf", "load_rules system.conf"},
                without(kV2AnchorCalls, "load_anchor system policy-system.conf")),
         true, std::nullopt,
         {"Loaded system LKG from {D}/system.conf", "Loaded LKG for anchor 'emergency' from {D}/policy-emergency.conf",
          "LKG for anchor 'system' failed syntax check: PF anchor 'system' syntax check failed for "
          "{D}/policy-system.conf: /sbin/pfctl -a system -n -f {D}/policy-system.conf failed (code 1): rejected",
          refused("policy-system.conf")[0], refused("policy-system.conf")[1],
          "Loaded LKG for anchor 'shared_pre' from {D}/policy-shared_pre.conf",
          "Loaded LKG for anchor 'local_gw' from {D}/policy-local_gw.conf",
          "Loaded LKG for anchor 'tcp_strict' from {D}/tcp-strict.conf",
          "Loaded LKG for anchor 'default' from {D}/default.conf",
          "Failed to load LKG for anchor 'nat': Failed to load PF anchor 'nat' rules from {D}/nat.conf: "
          "/sbin/pfctl -a nat -f {D}/nat.conf failed (code 1): rejected",
          "Loaded LKG for anchor 'fip' from {D}/fip.conf", v2_done},
         refused("policy-system.conf")[1]},
        {"v2 without anchor files", kV2Text, false, {}, {"check_rules system.conf", "load_rules system.conf"}, true,
         std::nullopt,
         {"Loaded system LKG from {D}/system.conf",
          "LKG not found at {D}/policy-emergency.conf, anchor 'emergency' will be empty",
          "LKG not found at {D}/policy-system.conf, anchor 'system' will be empty",
          "LKG not found at {D}/policy-shared_pre.conf, anchor 'shared_pre' will be empty",
          "LKG not found at {D}/policy-local_gw.conf, anchor 'local_gw' will be empty",
          "LKG not found at {D}/tcp-strict.conf, anchor 'tcp_strict' will be empty",
          "LKG not found at {D}/default.conf, anchor 'default' will be empty",
          "LKG not found at {D}/nat.conf, anchor 'nat' will be empty",
          "LKG not found at {D}/fip.conf, anchor 'fip' will be empty", v2_done}},
        {"v1: only the user anchor", kV1Text, true, {},
         {"check_rules system.conf", "load_rules system.conf", "check_anchor user user.conf",
          "load_anchor user user.conf"},
         false, std::nullopt,
         {"Loaded system LKG from {D}/system.conf", "Loaded user LKG from {D}/user.conf", v1_done}},
        {"v1 user LKG refused by pfctl fails fw", kV1Text, true, {"check_anchor user user.conf"},
         {"check_rules system.conf", "load_rules system.conf", "check_anchor user user.conf"}, false, std::nullopt,
         concat(concat({"Loaded system LKG from {D}/system.conf",
                        "User LKG failed syntax check: PF anchor 'user' syntax check failed for {D}/user.conf: "
                        "/sbin/pfctl -a user -n -f {D}/user.conf failed (code 1): rejected"},
                       refused("user.conf")),
                {v1_done}),
         refused("user.conf")[1]},
        {"v1 user LKG failing to load is only logged", kV1Text, true, {"load_anchor user user.conf"},
         {"check_rules system.conf", "load_rules system.conf", "check_anchor user user.conf",
          "load_anchor user user.conf"},
         false, std::nullopt,
         {"Loaded system LKG from {D}/system.conf",
          "Failed to load user LKG: Failed to load PF anchor 'user' rules from {D}/user.conf: /sbin/pfctl -a user -f "
          "{D}/user.conf failed (code 1): rejected",
          v1_done}},
        {"v1 without user LKG", kV1Text, false, {}, {"check_rules system.conf", "load_rules system.conf"}, false,
         std::nullopt,
         {"Loaded system LKG from {D}/system.conf", "User LKG not found at {D}/user.conf, anchor will be empty",
          v1_done}},
        {"marker is case-sensitive", std::string("anchor \"LOCAL_GW\"\n"), false, {},
         {"check_rules system.conf", "load_rules system.conf"}, false, std::nullopt,
         {"Loaded system LKG from {D}/system.conf", "User LKG not found at {D}/user.conf, anchor will be empty",
          v1_done}},
    };
}

TEST_F(InitPf, RestoreDecisionTable) {
    for (const auto& c : restore_cases()) {
        SCOPED_TRACE(c.name);
        // Each case gets its own directory and capture; rebuild the fixture's pieces around it.
        std::filesystem::remove_all(dir.path());
        std::filesystem::create_directory(dir.path());
        if (c.system_text) create("system.conf", *c.system_text);
        if (c.anchor_files) create_all_anchor_lkgs();
        failing = c.failing;
        calls.clear();
        // A capture made per case, so events from earlier cases are not compared.
        LogCapture case_logs;

        auto r = init_pf(ops, paths, host);

        // Restore problems never fail init_pf itself; they come back through the error fields.
        ASSERT_TRUE(r.has_value()) << r.error().message;
        EXPECT_EQ(r->is_v2, c.is_v2);
        EXPECT_EQ(without_stamps(r->fip_error), c.fip_error ? std::optional(at(*c.fip_error)) : std::nullopt);
        EXPECT_EQ(without_stamps(r->fw_error), c.fw_error ? std::optional(at(*c.fw_error)) : std::nullopt);
        EXPECT_EQ(without_stamps(r->nat_error), c.nat_error ? std::optional(at(*c.nat_error)) : std::nullopt);
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(without_stamps(testing::texts(case_logs)), at(c.logs));
        // Whenever fw_error is set, pass-all must not have been written.
        EXPECT_FALSE(c.fw_error && std::filesystem::exists(paths.pass_all_conf)) << "pass-all over what pf runs";
    }
}

// An LKG the start cannot use (a directory, a fifo, a link, bytes that are no UTF-8) is moved aside,
// never handed to pfctl, and fails the restore of its component, naming it and where it went: the
// main rule set, the policy anchors and "user" fail "fw", the anchor "nat" "nat", "fip" "fip". pf
// keeps what it has there: a main rule set moved aside loads no pass-all and no policy anchor, while
// "nat" and "fip" are restored on their own; the other anchors are restored as usual.
TEST_F(InitPf, LkgMovedAsideFailsItsComponentAndPfKeepsWhatItHas) {
    using Error = std::optional<std::string> PfInitResult::*;
    const std::vector<std::string> v2_main = {"check_rules system.conf", "load_rules system.conf"};
    // Matching " <anchor> " removes only calls whose anchor argument is that name, so "system"
    // does not match "check_rules system.conf". For example, v2_without({"nat"}) drops both nat
    // calls.
    const auto v2_without = [&](std::initializer_list<const char*> anchors) {
        std::vector<std::string> calls = concat(v2_main, kV2AnchorCalls);
        for (const char* a : anchors) {
            std::erase_if(calls, [&](const std::string& c) { return c.find(std::string(" ") + a + " ") != std::string::npos; });
        }
        return calls;
    };
    const struct {
        std::vector<std::string> files;
        std::string system_text;
        Error error;
        std::vector<std::string> calls;
        bool is_v2;
    } cases[] = {
        {{"system.conf"},
         kV2Text,
         &PfInitResult::fw_error,
         {"check_anchor nat nat.conf", "load_anchor nat nat.conf", "check_anchor fip fip.conf", "load_anchor fip fip.conf"},
         false},
        {{"policy-shared_pre.conf", "default.conf"}, kV2Text, &PfInitResult::fw_error,
         v2_without({"shared_pre", "default"}), true},
        {{"nat.conf"}, kV2Text, &PfInitResult::nat_error, v2_without({"nat"}), true},
        {{"fip.conf"}, kV2Text, &PfInitResult::fip_error, v2_without({"fip"}), true},
        {{"user.conf"}, kV1Text, &PfInitResult::fw_error, v2_main, false},
    };
    const Error errors[] = {&PfInitResult::fw_error, &PfInitResult::nat_error, &PfInitResult::fip_error};
    for (const auto& c : cases) {
        // Each damage kind supplies make() to damage a file and the reason the restore reports for
        // it.
        for (const auto& damage : testing::unreadable_files("pass quick all\n# caf\xe9\n")) {
            SCOPED_TRACE(c.files.front() + ", " + damage.kind);
            std::filesystem::remove_all(dir.path());
            std::filesystem::create_directory(dir.path());
            create("system.conf", c.system_text);
            create_all_anchor_lkgs();
            for (const auto& f : c.files) damage.make(dir.file(f));
            calls.clear();

            const auto r = init_pf(ops, paths, host);

            ASSERT_TRUE(r.has_value()) << r.error().message;
            std::string told;
            // With several damaged files, their texts join with "; " in the listed order into one
            // field.
            for (const auto& f : c.files) {
                const auto aside = testing::moved_aside(dir.file(f));
                ASSERT_EQ(aside.size(), 1u) << f;
                told += (told.empty() ? "" : "; ") + testing::lkg_moved_aside_text(dir.file(f), aside[0], damage.reason);
            }
            for (const Error e : errors) EXPECT_EQ((*r).*e, e == c.error ? std::optional(told) : std::nullopt);
            EXPECT_EQ(calls, c.calls);
            EXPECT_EQ(r->is_v2, c.is_v2);
            EXPECT_FALSE(std::filesystem::exists(paths.pass_all_conf));
        }
    }
}

// With no LKG present, exactly three events appear: two at info under kLogPf, then one under
// kLogRules whose level is not checked.
TEST_F(InitPf, PassAllFileHoldsPassAllAndLevelsAreInfo) {
    ASSERT_TRUE(init_pf(ops, paths, host));

    EXPECT_EQ(read_file(paths.pass_all_conf), "pass all\n");
    const auto lines = logs.events();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].level, spdlog::level::info);
    EXPECT_EQ(lines[0].target, kLogPf);
    EXPECT_EQ(lines[1].level, spdlog::level::info);
    EXPECT_EQ(lines[1].target, kLogPf);
    EXPECT_EQ(lines[2].target, kLogRules);
}

// Only anchor load failures log at warn; every other event logs at info.
TEST_F(InitPf, AnchorFailuresLogAtWarn) {
    create("system.conf", kV2Text);
    create_all_anchor_lkgs();
    failing = {"load_anchor fip fip.conf"};

    ASSERT_TRUE(init_pf(ops, paths, host));

    for (const auto& l : logs.events()) {
        EXPECT_EQ(l.target, kLogPf);
        EXPECT_EQ(l.level, l.text.rfind("Failed to load LKG for anchor", 0) == 0 ? spdlog::level::warn
                                                                                 : spdlog::level::info)
            << l.text;
    }
}

// Unlike LKG problems, a pass-all that cannot be written, checked or loaded makes init_pf itself
// fail. The fixture's paths and `failing` are changed per case.
TEST_F(InitPf, PassAllFailuresEndTheRestore) {
    struct Case {
        const char* name;
        std::string pass_all;
        std::set<std::string> failing;
        std::string error;
    };
    const Case cases[] = {
        {"unwritable", "missing-dir/pf.conf", {},
         "Failed to save PF bootstrap rules to {D}/missing-dir/pf.conf: No such file or directory (os error 2)"},
        {"rejected", "pf.conf", {"check_rules pf.conf"},
         "PF syntax check failed for {D}/pf.conf: /sbin/pfctl -n -f {D}/pf.conf failed (code 1): rejected"},
        {"not loaded", "pf.conf", {"load_rules pf.conf"},
         "Failed to load PF rules from {D}/pf.conf: /sbin/pfctl -f {D}/pf.conf failed (code 1): rejected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        paths.pass_all_conf = dir.file(c.pass_all);
        failing = c.failing;

        auto r = init_pf(ops, paths, host);

        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, at(c.error));
    }
}

// An LKG that cannot be examined may hold the rules pf runs: start-up neither loads pass-all over
// them nor calls the anchor empty; each fails its component's restore, and start-up goes on.
TEST_F(InitPf, LkgThatCannotBeExaminedLeavesPfAsItIs) {
    // A relative symlink pointing at itself, so any path through it fails with ELOOP.
    std::filesystem::create_directory_symlink("loop", dir.file("loop"));
    paths.system_lkg = dir.file("loop/system.conf");

    auto r = init_pf(ops, paths, host);

    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->fw_error, "Cannot examine LKG " + paths.system_lkg + ": " + errno_text(ELOOP));
    EXPECT_TRUE(calls.empty());
    EXPECT_FALSE(std::filesystem::exists(paths.pass_all_conf));

    // load_anchor_lkg prefixes the same examine error with "Anchor 'fip' left as pf has it:" and
    // makes no pfctl call.
    EXPECT_EQ(load_anchor_lkg(ops, "fip", dir.file("loop/fip.conf")),
              "Anchor 'fip' left as pf has it: Cannot examine LKG " + dir.file("loop/fip.conf") + ": " +
                  errno_text(ELOOP));
    EXPECT_TRUE(calls.empty());
}

// An LKG whose read fails (a regular file whose read fails with EIO stands in for an open or read
// refused once) is no absent one: its rules may be what pf runs. Start-up loads no pass-all over
// the main rule set and empties no anchor; the component fails naming the error, nothing is moved,
// and every other LKG is restored on its own.
TEST_F(InitPf, LkgWhoseReadFailsIsUnknownNotAbsent) {
    const std::string eio = "/proc/self/mem";
    const std::string unknown = "Cannot examine LKG " + eio + ": " + errno_text(EIO);
    using Error = std::optional<std::string> PfInitResult::*;
    const struct {
        const char* name;
        std::string PfPaths::*lkg;
        Error error;
        std::string told;
        std::vector<std::string> calls;
    } cases[] = {
        {"main", &PfPaths::system_lkg, &PfInitResult::fw_error, unknown,
         {"check_anchor nat nat.conf", "load_anchor nat nat.conf", "check_anchor fip fip.conf", "load_anchor fip fip.conf"}},
        {"nat", &PfPaths::nat_lkg, &PfInitResult::nat_error, "Anchor 'nat' left as pf has it: " + unknown,
         {"check_rules system.conf", "load_rules system.conf", "check_anchor emergency policy-emergency.conf",
          "load_anchor emergency policy-emergency.conf", "check_anchor system policy-system.conf",
          "load_anchor system policy-system.conf", "check_anchor shared_pre policy-shared_pre.conf",
          "load_anchor shared_pre policy-shared_pre.conf", "check_anchor local_gw policy-local_gw.conf",
          "load_anchor local_gw policy-local_gw.conf", "check_anchor tcp_strict tcp-strict.conf",
          "load_anchor tcp_strict tcp-strict.conf", "check_anchor default default.conf",
          "load_anchor default default.conf", "check_anchor fip fip.conf", "load_anchor fip fip.conf"}},
        {"fip", &PfPaths::fip_lkg, &PfInitResult::fip_error, "Anchor 'fip' left as pf has it: " + unknown,
         concat({"check_rules system.conf", "load_rules system.conf"},
                std::vector<std::string>(kV2AnchorCalls.begin(), kV2AnchorCalls.end() - 2))},
    };
    const Error errors[] = {&PfInitResult::fw_error, &PfInitResult::nat_error, &PfInitResult::fip_error};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir.path());
        std::filesystem::create_directory(dir.path());
        create("system.conf", kV2Text);
        create_all_anchor_lkgs();
        // A copy, so only this case's LKG path is redirected to the EIO file.
        PfPaths with_eio = paths;
        with_eio.*c.lkg = eio;
        calls.clear();

        const auto r = init_pf(ops, with_eio, host);

        ASSERT_TRUE(r.has_value()) << r.error().message;
        for (const Error e : errors) EXPECT_EQ((*r).*e, e == c.error ? std::optional(c.told) : std::nullopt);
        EXPECT_EQ(calls, c.calls);
        EXPECT_FALSE(std::filesystem::exists(paths.pass_all_conf)) << "pass-all over what pf runs";
        // A read failure moves nothing aside, unlike a refused or damaged file.
        EXPECT_TRUE(testing::moved_aside(dir.file("system.conf")).empty());
    }
}

// A crash during the save of an LKG set leaves kept older copies (".prev") and the siblings not
// yet renamed (".tmp"). With a sibling left the set was being replaced: the older copies go back;
// without, the new set was whole and the kept copies go. Nothing of the save is left, and the
// restore loads the one set.
TEST_F(InitPf, KeptCopiesOfAnInterruptedSaveArePutBackOrRemoved) {
    const struct {
        const char* name;
        bool sibling_left;
        const char* main_kept;
        const char* nat_kept;
    } cases[] = {{"cut while replacing", true, "old main\n", "old nat\n"},
                 {"cut after replacing", false, "new main\n", "new nat\n"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Empties the directory but keeps it, since dir and paths refer to it.
        for (const auto& e : std::filesystem::directory_iterator(dir.path())) std::filesystem::remove_all(e.path());
        create("system.conf.prev", "old main\n");
        create("system.conf", "new main\n");
        create("nat.conf", c.nat_kept);
        if (c.sibling_left) {
            // The hard link makes nat.conf.prev identical to nat.conf, so restoring it still
            // leaves "old nat\n".
            std::filesystem::create_hard_link(paths.nat_lkg, paths.nat_lkg + ".prev");
            create("nat.conf.tmp", "new nat\n");
        }

        ASSERT_TRUE(init_pf(ops, paths, host));

        std::map<std::string, std::string> left;
        for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
            left[e.path().filename().string()] = read_file(e.path().string());
        }
        // Exactly these two files may remain, with no .prev, no .tmp and no pf.conf.
        EXPECT_EQ(left, (std::map<std::string, std::string>{{"system.conf", c.main_kept}, {"nat.conf", c.nat_kept}}));
    }
}

TEST(LoadAnchorLkg, MissingFileLeavesTheAnchorAlone) {
    TempDir dir;
    ::testing::StrictMock<MockPfctlOps> ops;
    LogCapture logs;

    // A missing file is not an error: the result is empty and one line is logged.
    EXPECT_EQ(load_anchor_lkg(ops, "nat", dir.file("nat.conf")), std::nullopt);

    EXPECT_EQ(testing::texts(logs),
              std::vector<std::string>{"LKG not found at " + dir.file("nat.conf") + ", anchor 'nat' will be empty"});
}

}  // namespace
}  // namespace zelkor::pf
