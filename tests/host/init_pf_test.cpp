// The pf start-up restore on the stand-in host: real command runner, real paths, pfctl,
// kldload and sysctl answered by the stand-ins.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../support/temp_dir.hpp"
#include "host.hpp"

namespace zelkor::testing {
namespace {

namespace fs = std::filesystem;
using Calls = std::vector<std::vector<std::string>>;

// A main rule set that init_pf reports as is_v2 false; with it, only the "user" anchor LKG is
// restored, even when the second layout's anchor files are also on disk.
constexpr const char* kV1System = "set skip on lo0\nnat-anchor \"user\"\nanchor \"user\"\nanchor \"dhcp\"\nanchor \"lb\"\n";
// A main rule set that init_pf reports as is_v2 true; it is loaded as is, and the eight anchors in
// kV2Anchors are restored after it, while "auto_service" stays unloaded although it is named here.
constexpr const char* kV2System =
    "set skip on lo0\nscrub out all no-df max-mss 1452 fragment reassemble\nbinat-anchor \"fip\"\n"
    "nat-anchor \"nat\"\nrdr-anchor \"nat\"\npass quick proto carp no state\nanchor \"emergency\"\n"
    "anchor \"system\"\nanchor \"shared_pre\"\nanchor \"local_gw\"\nanchor \"auto_service\"\n"
    "anchor \"tcp_strict\"\nblock drop all\nanchor \"default\"\nanchor \"dns\"\n";

// The steps init_pf takes before loading any rules, in this order; a restart on a host where they
// already hold logs them again.
const Calls kPrepare = {{"kldload", "pf"}, {"sysctl", "net.inet.ip.forwarding=1"}, {"pfctl", "-e"}};
// Every load in these tests follows a check (-n) of the same file; pass-all goes through
// /tmp/pf.conf.
const Calls kPassAll = {{"pfctl", "-n", "-f", "/tmp/pf.conf"}, {"pfctl", "-f", "/tmp/pf.conf"}};
// A refused check ends this pair after its first call, which is why the refusal test takes only
// front().
const Calls kSystemLkg = {{"pfctl", "-n", "-f", "/var/zelkor/last-known-good-system.conf"},
                          {"pfctl", "-f", "/var/zelkor/last-known-good-system.conf"}};

// Anchor name and LKG file of the second layout, in restore order.
const std::vector<std::pair<std::string, std::string>> kV2Anchors = {
    {"emergency", "last-known-good-policy-emergency.conf"},
    {"system", "last-known-good-policy-system.conf"},
    {"shared_pre", "last-known-good-policy-shared_pre.conf"},
    {"local_gw", "last-known-good-policy-local_gw.conf"},
    {"tcp_strict", "last-known-good-tcp-strict.conf"},
    {"default", "last-known-good-default.conf"},
    {"nat", "last-known-good-nat.conf"},
    {"fip", "last-known-good-fip.conf"},
};

// Joins call sequences in order, to build the whole expected call log.
Calls concat(std::initializer_list<Calls> parts) {
    Calls out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Each test gets its own state and seed directories, so call logs and pf state never carry over
// between tests; runs within one test share them.
class InitPfOnHost : public ::testing::Test {
protected:
    void SetUp() override {
        // Skips rather than fails where root or a working unshare -m is missing.
        if (auto why = host_unavailable()) GTEST_SKIP() << "stand-in host unavailable: " << *why;
    }

    // A file the namespace sees at `host_path` (under /var/zelkor).
    void seed(const std::string& host_path, const std::string& text) {
        // The leading '/' is dropped because appending an absolute path to a fs::path replaces it:
        // "/var/zelkor/x.conf" lands at <seed>/var/zelkor/x.conf.
        const fs::path p = fs::path(seed_dir.path()) / host_path.substr(1);
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
    void seed_lkg(const std::string& name, const std::string& text) { seed("/var/zelkor/" + name, text); }
    void seed_all_anchor_lkgs() {
        // Each anchor gets a body tagged with its own name, so pf_state can tell which file went
        // into which anchor; "auto_service" and "user" are seeded too, so tests can show when they
        // are left out.
        for (const auto& [anchor, file] : kV2Anchors) seed_lkg(file, "pass quick on em0 all # " + anchor + "\n");
        seed_lkg("last-known-good-policy-auto_service.conf", "pass quick all # auto_service\n");
        seed_lkg("last-known-good-user.conf", "pass quick all # user\n");
    }
    // Each line gives an operation, its target (or *), an exit code and the text returned with it.
    // No newline is added, so callers end their lines themselves.
    void fail_on_host(const std::string& lines) { std::ofstream(state.file("failures")) << lines; }

    // Runs init_pf on the host; its JSON outcome.
    nlohmann::json init_pf() {
        // The result is kept in `out`, so stderr_has and failure messages read the latest run.
        out = run_on_host(state.path(), seed_dir.path(), {kDriverDir + "/driver_init_pf"});
        EXPECT_NE(out.stdout_text, "") << out.stderr_text;
        // An empty answer gives a null JSON, so the comparisons fail with the stderr instead of
        // parse throwing.
        return out.stdout_text.empty() ? nlohmann::json() : nlohmann::json::parse(out.stdout_text);
    }

    // What the host's pfctl loaded: main.conf for the main rule set, anchors/<name>.conf for each
    // anchor.
    std::string pf_state(const std::string& name) const { return read_file(state.file("pf/" + name)); }
    bool stderr_has(const std::string& text) const { return out.stderr_text.find(text) != std::string::npos; }

    TempDir state;
    TempDir seed_dir;
    utils::CommandOutput out;
};

// With no LKG seeded, pass-all is the fallback. The second run uses the same state, so the call
// log keeps the first run's calls and adds its own.
TEST_F(InitPfOnHost, FirstStartLoadsPassAllThenARestartFindsPfAlreadyOn) {
    auto first = init_pf();

    EXPECT_EQ(first, nlohmann::json::parse(R"({"ok": true, "is_v2": false, "fip_error": null})")) << out.stderr_text;
    EXPECT_EQ(out.code, 0);
    EXPECT_EQ(call_log(state.path()), concat({kPrepare, kPassAll}));
    EXPECT_EQ(pf_state("main.conf"), "pass all\n");
    EXPECT_TRUE(fs::exists(state.file("pf/enabled")));
    EXPECT_TRUE(stderr_has("System LKG not found at /var/zelkor/last-known-good-system.conf"));
    EXPECT_TRUE(stderr_has("No valid last known good config, using pass-all"));

    // Same host state: the module is loaded and pf is on; both count as success.
    auto again = init_pf();

    EXPECT_EQ(again["ok"], true) << out.stderr_text;
    EXPECT_EQ(call_log(state.path()), concat({kPrepare, kPassAll, kPrepare, kPassAll}));
    // Only the second run's stderr is checked here, since `out` was replaced.
    EXPECT_TRUE(stderr_has("Kernel module pf already loaded"));
    EXPECT_TRUE(stderr_has("PF enabled"));
}

// The main LKG is restored first, then each anchor in kV2Anchors order, each checked before it is
// loaded.
TEST_F(InitPfOnHost, SecondLayoutLkgRestoresTheAnchorsInOrder) {
    seed_lkg("last-known-good-system.conf", kV2System);
    seed_all_anchor_lkgs();

    auto r = init_pf();

    EXPECT_EQ(r, nlohmann::json::parse(R"({"ok": true, "is_v2": true, "fip_error": null})")) << out.stderr_text;
    Calls anchors;
    for (const auto& [anchor, file] : kV2Anchors) {
        anchors.push_back({"pfctl", "-a", anchor, "-n", "-f", "/var/zelkor/" + file});
        anchors.push_back({"pfctl", "-a", anchor, "-f", "/var/zelkor/" + file});
    }
    EXPECT_EQ(call_log(state.path()), concat({kPrepare, kSystemLkg, anchors}));
    EXPECT_EQ(pf_state("main.conf"), kV2System);
    for (const auto& [anchor, file] : kV2Anchors) {
        EXPECT_EQ(pf_state("anchors/" + anchor + ".conf"), "pass quick on em0 all # " + anchor + "\n");
    }
    // Seeded but never loaded for this layout.
    EXPECT_FALSE(fs::exists(state.file("pf/anchors/auto_service.conf")));
    EXPECT_FALSE(fs::exists(state.file("pf/anchors/user.conf")));
    EXPECT_TRUE(stderr_has("PF initialized with last known good config (v2: true)"));
}

TEST_F(InitPfOnHost, RejectedFipLkgIsReportedAndTheRestGoesOn) {
    seed_lkg("last-known-good-system.conf", kV2System);
    seed_all_anchor_lkgs();
    seed_lkg("last-known-good-fip.conf", "binat on em0 from 10.0.0.5 to any -> 192.0.2.5\nnot a pf rule\n");

    auto r = init_pf();

    EXPECT_EQ(r["ok"], true) << out.stderr_text;
    EXPECT_EQ(r["is_v2"], true);
    // What pfctl's own check refuses is damage: moved aside, and told with where it went.
    EXPECT_TRUE(r["fip_error"].get<std::string>().starts_with(
        "LKG /var/zelkor/last-known-good-fip.conf is unusable (pfctl refused it: failed (code 1): "
        "/var/zelkor/last-known-good-fip.conf:2: syntax error\\npfctl: Syntax error in config file: pf rules not "
        "loaded) and was moved aside as /var/zelkor/last-known-good-fip.conf.damaged-"))
        << r;
    // The text between the two checked ends is not fixed, so only its start and end are compared;
    // the pfctl output in it has its newline written as a backslash and n.
    EXPECT_TRUE(r["fip_error"].get<std::string>().ends_with(": nothing restored, what runs is left as it runs")) << r;
    const auto calls = call_log(state.path());
    ASSERT_FALSE(calls.empty());
    // The fip check is the last call, so no load follows the refused file.
    EXPECT_EQ(calls.back(), (std::vector<std::string>{"pfctl", "-a", "fip", "-n", "-f",
                                                      "/var/zelkor/last-known-good-fip.conf"}));
    EXPECT_FALSE(fs::exists(state.file("pf/anchors/fip.conf")));
    EXPECT_TRUE(fs::exists(state.file("pf/anchors/nat.conf")));
}

// A main rule set pfctl's own check refuses is damage: moved aside and told, and nothing is loaded in
// its place (pass-all would open up what pf runs); "nat" and "fip" are restored on their own.
TEST_F(InitPfOnHost, RefusedSystemLkgIsMovedAsideAndNothingLoadedInItsPlace) {
    seed_lkg("last-known-good-system.conf", kV2System);
    seed_all_anchor_lkgs();
    // Only the check of the main LKG fails, with code 1 and this text; every later call on the
    // host succeeds.
    fail_on_host("check /var/zelkor/last-known-good-system.conf 1 /var/zelkor/last-known-good-system.conf:3: "
                 "syntax error\n");

    auto r = init_pf();

    EXPECT_EQ(r["ok"], true) << out.stderr_text;
    // The refusal goes in fw_error. The result still reports ok, with is_v2 false and no
    // fip_error.
    EXPECT_EQ(r["is_v2"], false);
    EXPECT_EQ(r["fip_error"], nullptr);
    EXPECT_TRUE(r["fw_error"].get<std::string>().starts_with(
        "LKG /var/zelkor/last-known-good-system.conf is unusable (pfctl refused it: failed (code 1): "
        "/var/zelkor/last-known-good-system.conf:3: syntax error"))
        << r;
    // After the refused check, neither pass-all nor the other second-layout anchors are loaded;
    // only nat and then fip are checked and loaded.
    EXPECT_EQ(call_log(state.path()),
              concat({kPrepare,
                      {kSystemLkg.front()},
                      {{"pfctl", "-a", "nat", "-n", "-f", "/var/zelkor/last-known-good-nat.conf"},
                       {"pfctl", "-a", "nat", "-f", "/var/zelkor/last-known-good-nat.conf"},
                       {"pfctl", "-a", "fip", "-n", "-f", "/var/zelkor/last-known-good-fip.conf"},
                       {"pfctl", "-a", "fip", "-f", "/var/zelkor/last-known-good-fip.conf"}}}));
    // No main rule set was loaded, not even pass-all.
    EXPECT_FALSE(fs::exists(state.file("pf/main.conf")));
    EXPECT_TRUE(stderr_has("System LKG failed syntax check: PF syntax check failed for "
                           "/var/zelkor/last-known-good-system.conf"));
}

// The anchor LKGs of the second layout are on disk here too, to show that the first layout ignores
// them.
TEST_F(InitPfOnHost, FirstLayoutLkgRestoresOnlyTheUserAnchor) {
    seed_lkg("last-known-good-system.conf", kV1System);
    seed_all_anchor_lkgs();

    auto r = init_pf();

    EXPECT_EQ(r, nlohmann::json::parse(R"({"ok": true, "is_v2": false, "fip_error": null})")) << out.stderr_text;
    EXPECT_EQ(call_log(state.path()),
              concat({kPrepare, kSystemLkg,
                      {{"pfctl", "-a", "user", "-n", "-f", "/var/zelkor/last-known-good-user.conf"},
                       {"pfctl", "-a", "user", "-f", "/var/zelkor/last-known-good-user.conf"}}}));
    EXPECT_EQ(pf_state("anchors/user.conf"), "pass quick all # user\n");
}

// Each case stops start-up at a different step: the check of pass-all, enabling pf, or loading the
// module. Each must end with exit code 1 and an error that carries the command's output.
TEST_F(InitPfOnHost, FailuresThatEndStartUp) {
    struct Case {
        const char* name;
        const char* failures;
        std::string error;
    };
    const Case cases[] = {
        {"pass-all rejected", "check /tmp/pf.conf 1 no pf here",
         "PF syntax check failed for /tmp/pf.conf: /sbin/pfctl -n -f /tmp/pf.conf failed (code 1): no pf here\n"},
        {"pf cannot be enabled", "enable * 1 pfctl: /dev/pf: No such file or directory",
         "Failed to enable PF: pfctl: /dev/pf: No such file or directory\n"},
        {"module cannot be loaded", "kldload pf 1 kldload: can't load pf: No such file or directory",
         "Failed to load kernel module pf: kldload: can't load pf: No such file or directory\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh state without a seed, so no LKG exists and no failure line from
        // an earlier case remains; the fixture's state is not used.
        TempDir fresh;
        std::ofstream(fresh.file("failures")) << c.failures << "\n";
        out = run_on_host(fresh.path(), std::nullopt, {kDriverDir + "/driver_init_pf"});

        EXPECT_EQ(out.code, 1) << out.stderr_text;
        ASSERT_FALSE(out.stdout_text.empty()) << out.stderr_text;
        auto r = nlohmann::json::parse(out.stdout_text);
        EXPECT_EQ(r["ok"], false);
        EXPECT_EQ(r["error"], c.error);
    }
}

}  // namespace
}  // namespace zelkor::testing
