#include "waf/manager.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "../pf/fakes.hpp"
#include "../support/moved_aside.hpp"
#include "../support/process_group.hpp"
#include "../support/process_table.hpp"
#include "../support/refused_rename_hook.hpp"
#include "../support/unreadable_file.hpp"
#include "golden.hpp"
#include "utils/command.hpp"
#include "waf/render.hpp"

namespace zelkor::waf {
namespace {

namespace fs = std::filesystem;
using ::testing::_;
using ::testing::Invoke;
using ::testing::NiceMock;
using zelkor::testing::FakeRunner;
using zelkor::testing::LogCapture;
using zelkor::testing::MockPfctlOps;
using zelkor::testing::read_file;
using zelkor::testing::TempDir;
using zelkor::testing::texts;

using fixtures::kGolden;

WafData golden_params(const std::string& name) {
    return DeployWafParams::from_json(nlohmann::json::parse(read_file(kGolden / name / "params.json")))->data;
}

mode_t mode_of(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 0777;
}

// Every regular file of a directory with its content.
std::map<std::string, std::string> snapshot(const std::string& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.is_regular_file()) out[e.path().filename()] = read_file(e.path());
    }
    return out;
}

// The same without the record of what nginx runs, which is gone while nginx is being reloaded.
std::map<std::string, std::string> snapshot_but_record_of(std::map<std::string, std::string> files) {
    files.erase("nginx.loaded");
    return files;
}
std::map<std::string, std::string> snapshot_but_record(const std::string& dir) {
    auto out = snapshot(dir);
    out.erase("nginx.loaded");
    return out;
}

// A WAF host in one scratch directory: nginx answered by a fake runner, the pid probes by two
// scripts (the process is alive while "alive" exists, ps names "ps-says" for it, in the full
// listing as pid 4242 unless "hide-once" exists, which that listing uses up, and lists the
// processes of "ps-children"), pf by a mock that keeps every
// anchor text it was asked to load, four processors, and a stop that ends the process at once
// unless "stuck" exists (no real process is ever signalled). A reload gives the master a new
// generation of workers unless a test answers otherwise.
class WafManager : public ::testing::Test {
public:
    WafManager() {
        host.paths.nginx = root.script("nginx", "exit 0");
        host.paths.dir = root.file("waf");
        host.paths.pid_file = root.file("zelkor-waf.pid");
        host.paths.audit_log = root.file("audit.log");
        host.paths.anchor_temp = root.file("anchor.tmp");
        // nginx is the fake's; the process listings go to the ps script below.
        host.runner = nginx.runner();
        host.runner.run = [fake = host.runner.run, this](const utils::CommandSpec& spec) {
            return spec.program == host.probes.ps ? utils::run_command(spec) : fake(spec);
        };
        host.reload_wait = std::chrono::seconds(1);
        host.processors = [] { return 4u; };
        host.terminate_and_wait = [this](std::int32_t pid, std::chrono::milliseconds limit) {
            terminated.emplace_back(pid, limit);
            if (fs::exists(root.file("stuck"))) return false;
            fs::remove(root.file("alive"));
            return true;
        };
        host.probes.kill = root.script("kill", "test -f " + root.file("alive"));
        host.probes.alive = [this](std::int32_t pid) { return pid == 4242 && fs::exists(root.file("alive")); };
        // A whole listing shows the test (the daemon) and the ps itself.
        host.probes.ps = root.script("ps", "if [ \"$2\" = -ww ]; then " + std::string(zelkor::testing::kScriptListsItself) +
                                               "; rm " + root.file("hide-once") + " 2>/dev/null || ! test -f " +
                                               root.file("alive") + " || echo \" 4242     1  4242 $(cat " +
                                               root.file("ps-says") + ")\"; exit 0; fi\nif [ \"$1\" = -A ]; then echo "
                                               "\"$PPID 1\"; echo \"$$ $PPID\"; cat " + root.file("ps-children") +
                                               "; else cat " + root.file("ps-says") + "; fi");
        nginx.answer = [this](const utils::CommandSpec& spec) -> FakeRunner::Answer {
            if (spec.args.back() == "reload") new_workers();
            return utils::CommandOutput{};
        };
        ON_CALL(ops, check_anchor(_, _)).WillByDefault(Invoke([this](const std::string& a, const std::string& f) {
            EXPECT_EQ(a, "waf");
            checked.push_back(read_file(f));
            return pf::PfStatus{};
        }));
        ON_CALL(ops, load_anchor(_, _)).WillByDefault(Invoke([this](const std::string&, const std::string& f) {
            loaded.push_back(read_file(f));
            return pf::PfStatus{};
        }));
    }

    void nginx_runs(bool is_nginx = true) {
        root.write("zelkor-waf.pid", "4242\n");
        root.write("alive", "");
        root.write("ps-says", is_nginx ? "nginx: master process " + host.paths.nginx + " -c " + host.paths.nginx_conf() + "\n" : "/usr/sbin/sshd\n");
        root.write("ps-children", "    1     0\n 4242     1\n 4243  4242\n 4300     1\n");
    }
    // The master 4242 replaces its workers.
    void new_workers() { root.write("ps-children", fmt::format(" 4242 1\n {} 4242\n", ++last_worker)); }
    // nginx refuses the configuration it is asked to test.
    void refuse_test() {
        nginx.answer = [](const utils::CommandSpec& spec) -> FakeRunner::Answer {
            if (spec.args.back() == "-t") return utils::CommandOutput{"", "nginx: [emerg] bad", 1};
            return utils::CommandOutput{};
        };
    }
    std::vector<std::vector<std::string>> nginx_calls() const { return nginx.argvs(); }
    std::string waf(const std::string& name) const { return host.paths.dir + "/" + name; }

    int last_worker = 5000;
    TempDir root;
    FakeRunner nginx;
    WafHost host;
    NiceMock<MockPfctlOps> ops;
    std::vector<std::string> checked, loaded;
    std::vector<std::pair<std::int32_t, std::chrono::milliseconds>> terminated;
    LogCapture logs;
};

TEST_F(WafManager, DeployStagesChecksSwapsStartsThenLoadsTheAnchor) {
    const WafData data = golden_params("mixed");
    std::map<std::string, std::string> at_test;
    nginx.answer = [&](const utils::CommandSpec& spec) -> FakeRunner::Answer {
        if (spec.args.back() == "-t") {
            at_test = snapshot(host.paths.dir);
            EXPECT_EQ(mode_of(waf("site1.key.next")), 0600u);
        }
        return utils::CommandOutput{};
    };
    auto done = deploy_waf(ops, data, host);
    ASSERT_TRUE(done) << display_waf_error(done.error());
    EXPECT_EQ(*done, "Deploy WAF done");

    // nginx tested the candidates only, which name only candidates.
    const std::string conf = waf("nginx.conf");
    EXPECT_EQ(nginx_calls(), (std::vector<std::vector<std::string>>{{"-c", conf + ".next", "-t"}, {"-c", conf}}));
    for (const auto& spec : nginx.calls) EXPECT_EQ(spec.output_max, service::kServiceOutputMax);
    EXPECT_EQ(at_test["nginx.conf.next"], render_nginx_conf(data, NginxConfFiles{host.paths.dir, ".next", host.paths.pid_file}));
    EXPECT_FALSE(at_test.contains("nginx.conf"));

    const auto files = snapshot(host.paths.dir);
    EXPECT_EQ(files.at("nginx.conf"), render_nginx_conf(data, NginxConfFiles{host.paths.dir, "", host.paths.pid_file}));
    EXPECT_EQ(files.at("modsec-main.conf"), render_modsec_main_conf(data, host.paths.audit_log));
    EXPECT_EQ(files.at("anchor.conf"), read_file(kGolden / "mixed" / "anchor.conf"));
    EXPECT_EQ(files.at("site1.crt"), data.sites[1].tls->certificate.pem_encoded);
    EXPECT_EQ(files.at("site2.key"), data.sites[2].tls->private_key);
    EXPECT_EQ(mode_of(waf("site2.key")), 0600u);
    EXPECT_TRUE(files.contains("nginx.loaded")) << "the record of the set nginx runs";
    EXPECT_EQ(files.size(), 8u) << "no candidate or other site file is left";
    EXPECT_EQ(mode_of(host.paths.audit_log), 0600u);

    EXPECT_EQ(loaded, std::vector<std::string>{files.at("anchor.conf")});
    EXPECT_FALSE(fs::exists(host.paths.anchor_temp));
    EXPECT_EQ(texts(logs), (std::vector<std::string>{"nginx (WAF) started", "PF anchor 'waf' reloaded"}));
}

TEST_F(WafManager, RefusedConfigurationLeavesTheDeployedOneUntouched) {
    ASSERT_TRUE(deploy_waf(ops, golden_params("one-site"), host));
    nginx_runs();
    const auto before = snapshot(host.paths.dir);
    root.write("audit.log", "", 0644);

    refuse_test();
    auto refused = deploy_waf(ops, golden_params("mixed"), host);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, WafError::Kind::Other);
    EXPECT_EQ(display_waf_error(refused.error()),
              "nginx config test failed: " + host.paths.nginx + " -c " + waf("nginx.conf.next") +
                  " -t failed (code 1): nginx: [emerg] bad");
    EXPECT_EQ(snapshot(host.paths.dir), before);
    EXPECT_EQ(nginx_calls().size(), 3u) << "no reload after the refused test";
    EXPECT_EQ(loaded.size(), 1u) << "the anchor keeps its rules";
}

// pf refuses to load the anchor of a set nginx has taken: nginx runs what ran before. A running
// one is reloaded on the previous set, which is back whole; one this deploy started is stopped,
// and its files go.
TEST_F(WafManager, RefusedAnchorTakesNginxBackToWhatRanBefore) {
    ON_CALL(ops, load_anchor(_, _)).WillByDefault(Invoke([](const std::string& a, const std::string& f) {
        return pf::PfStatus(tl::unexpected(pf::PfError::anchor_load(a, f, zelkor::testing::nonzero_pfctl("x", 1, "busy"))));
    }));
    // nginx started on the set: its master appears.
    nginx.answer = [this](const utils::CommandSpec& spec) -> FakeRunner::Answer {
        if (spec.args.size() == 2) nginx_runs();
        if (spec.args.back() == "reload") new_workers();
        return utils::CommandOutput{};
    };
    auto started = deploy_waf(ops, golden_params("one-site"), host);
    ASSERT_FALSE(started);
    EXPECT_THAT(display_waf_error(started.error()), ::testing::StartsWith("Failed to load waf anchor: "));
    EXPECT_EQ(terminated.size(), 1u) << "the nginx the deploy started is stopped";
    EXPECT_TRUE(snapshot(host.paths.dir).empty());

    ON_CALL(ops, load_anchor(_, _)).WillByDefault(Invoke([](const std::string&, const std::string&) {
        return pf::PfStatus{};
    }));
    ASSERT_TRUE(deploy_waf(ops, golden_params("one-site"), host));
    const auto before = snapshot(host.paths.dir);
    ON_CALL(ops, load_anchor(_, _)).WillByDefault(Invoke([](const std::string& a, const std::string& f) {
        return pf::PfStatus(tl::unexpected(pf::PfError::anchor_load(a, f, zelkor::testing::nonzero_pfctl("x", 1, "busy"))));
    }));
    nginx.calls.clear();
    ASSERT_FALSE(deploy_waf(ops, golden_params("mixed"), host));
    EXPECT_EQ(snapshot(host.paths.dir), before);
    EXPECT_EQ(nginx_calls().size(), 3u) << "test, reload onto the new set, reload onto the previous one";
    EXPECT_EQ(nginx_calls().back().back(), "reload");
    EXPECT_EQ(terminated.size(), 1u);
}

// A listing that leaves out the serving master, whose pid file is gone, makes the deploy start
// nginx beside it, and that start fails: on its port (its launcher left no master), or timed out
// (which master it left, no pid file tells). The put-back stops only what that start created, and
// the master listed before its launcher ran is none of it: the master that served before is
// reloaded onto the previous set, never stopped.
TEST_F(WafManager, PutBackAfterAFailedStartNeverStopsTheMasterThatServedBefore) {
    nginx_runs();
    ASSERT_TRUE(deploy_waf(ops, golden_params("one-site"), host));
    const struct {
        const char* name;
        FakeRunner::Answer start;
    } starts[] = {
        {"fails on its port", utils::CommandOutput{"", "bind() to 0.0.0.0:8080 failed (98: Address in use)", 1}},
        {"timed out", tl::unexpected(FakeRunner::timeout({host.paths.nginx, {"-c", host.paths.nginx_conf()}}))},
    };
    for (const auto& start : starts) {
        SCOPED_TRACE(start.name);
        const auto before = snapshot_but_record(host.paths.dir);
        fs::remove(host.paths.pid_file);
        root.write("hide-once", "");
        nginx.answer = [&](const utils::CommandSpec& spec) -> FakeRunner::Answer {
            if (spec.args.back() == "reload") new_workers();
            if (spec.args.size() == 2) return start.start;
            return utils::CommandOutput{};
        };
        nginx.calls.clear();
        const auto failed = deploy_waf(ops, golden_params("mixed"), host);
        ASSERT_FALSE(failed);
        EXPECT_TRUE(display_waf_error(failed.error()).starts_with("Failed to start nginx: ")) << failed.error().text;
        EXPECT_TRUE(terminated.empty()) << "the master that served before was stopped";
        EXPECT_EQ(snapshot_but_record(host.paths.dir), before);
        EXPECT_EQ(read_file(host.paths.pid_file), "4242\n");
        ASSERT_FALSE(nginx_calls().empty());
        EXPECT_EQ(nginx_calls().back().back(), "reload") << "onto the previous set";
    }
}


// A switch-off whose anchor load fails (a stop kills pfctl so) changes nothing: nginx still runs
// on the files, and the record, that say it does.
TEST_F(WafManager, SwitchOffWhoseAnchorLoadFailsLeavesNginxOnItsFiles) {
    ASSERT_TRUE(deploy_waf(ops, golden_params("one-site"), host));
    nginx_runs();
    const auto before = snapshot(host.paths.dir);
    ASSERT_TRUE(before.contains("nginx.loaded"));
    ON_CALL(ops, load_anchor(_, _)).WillByDefault(Invoke([](const std::string& a, const std::string& f) {
        return pf::PfStatus(tl::unexpected(pf::PfError::anchor_load(a, f, zelkor::testing::nonzero_pfctl("x", -1, "killed"))));
    }));
    ASSERT_FALSE(deploy_waf(ops, WafData{}, host));
    EXPECT_TRUE(terminated.empty());
    EXPECT_EQ(snapshot(host.paths.dir), before);
}

// Once the daemon stops, nginx's stop is waited for no longer than what is left of the stop
// window. In a process of its own, which the stop ends.
TEST_F(WafManager, StopOfNginxIsWaitedForWithinTheStopWindow) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ASSERT_TRUE(deploy_waf(ops, golden_params("one-site"), host));
    nginx_runs();
    root.write("stuck", "");
    host.stop_wait = std::chrono::hours(1);
    EXPECT_EXIT(
        {
            utils::begin_stop(std::chrono::seconds(10));
            const bool stopped = deploy_waf(ops, WafData{}, host).has_value();
            std::_Exit(!stopped && terminated.size() == 1 && terminated[0].second <= std::chrono::seconds(10) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(WafManager, NginxIsSignalledOnlyWhenThePidFileNamesALiveNginx) {
    struct Case {
        const char* name;
        std::function<void(WafManager&)> setup;
        const char* command;  // the last argument of the nginx call after the test
        bool pid_file_kept;
    };
    const Case cases[] = {
        {"no pid file", [](WafManager&) {}, "nginx.conf", false},
        {"running", [](WafManager& t) { t.nginx_runs(); }, "reload", true},
        {"dead", [](WafManager& t) { t.root.write("zelkor-waf.pid", "4242\n"); }, "nginx.conf", false},
        {"another program", [](WafManager& t) { t.nginx_runs(false); }, "nginx.conf", false},
        // The pid file of an operator's nginx, on another file, stays.
        {"an operator's nginx",
         [](WafManager& t) {
             t.nginx_runs();
             t.root.write("ps-says", "nginx: master process " + t.host.paths.nginx + " -c /etc/nginx/nginx.conf\n");
         },
         "nginx.conf", true},
        {"zero", [](WafManager& t) { t.root.write("zelkor-waf.pid", "0\n"); t.root.write("alive", ""); }, "nginx.conf",
         false},
        {"garbage", [](WafManager& t) { t.root.write("zelkor-waf.pid", "nginx\n"); }, "nginx.conf", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(root.file("alive"));
        fs::remove(host.paths.pid_file);
        nginx.calls.clear();
        c.setup(*this);
        ASSERT_TRUE(deploy_waf(ops, golden_params("one-site"), host));
        ASSERT_EQ(nginx_calls().size(), 2u);
        EXPECT_TRUE(nginx_calls()[1].back().ends_with(c.command));
        EXPECT_EQ(fs::exists(host.paths.pid_file), c.pid_file_kept);
    }
}

// The process table is read through the host's runner like every program the WAF runs: with no
// ps program on the host, the runner alone tells that nginx runs and that a reload took.
TEST_F(WafManager, ReadsTheProcessTableThroughTheHostsRunner) {
    ASSERT_TRUE(deploy_waf(ops, golden_params("one-site"), host));
    root.write("zelkor-waf.pid", "4242\n");
    root.write("alive", "");  // the master the listings show
    host.probes.ps = root.file("no-ps");
    const std::string master =
        " 4242     1  4242 nginx: master process " + host.paths.nginx + " -c " + host.paths.nginx_conf() + "\n";
    std::string worker = "4243";
    std::vector<std::vector<std::string>> listings;
    host.runner.run = [&, fake = nginx.runner().run](
                          const utils::CommandSpec& spec) -> tl::expected<std::string, utils::CommandError> {
        if (spec.program != host.probes.ps) return fake(spec);
        listings.push_back(spec.args);
        if (spec.args.size() == 5) {
            return " 4242     1\n " + worker + "  4242\n" + zelkor::testing::own_process_line(service::ProcessColumns::IdsOnly);
        }
        return master + " " + worker + "  4242  4242 nginx: worker process\n" + zelkor::testing::own_process_line();
    };
    nginx.answer = [&](const utils::CommandSpec& spec) -> FakeRunner::Answer {
        if (spec.args.back() == "reload") worker = "4244";
        return utils::CommandOutput{};
    };
    nginx.calls.clear();
    auto done = deploy_waf(ops, golden_params("mixed"), host);
    ASSERT_TRUE(done) << display_waf_error(done.error());
    EXPECT_EQ(nginx_calls().back(), (std::vector<std::string>{"-c", waf("nginx.conf"), "-s", "reload"}));
    const std::vector<std::string> full{"-A", "-ww", "-o", "pid=", "-o", "ppid=", "-o", "sid=", "-o", "command="};
    const std::vector<std::string> ids{"-A", "-o", "pid=", "-o", "ppid="};
    ASSERT_GE(listings.size(), 3u);
    EXPECT_EQ(listings[0], full) << "the master, found by its command line";
    EXPECT_EQ(listings[1], ids) << "its workers before the reload";
    EXPECT_EQ(listings.back(), ids) << "and after";
}

// A process table that cannot be read (ps refused while the daemon stops) tells nothing about the
// process the pid file names: it is not signalled, whatever the other probes would take on trust,
// and the deploy says what it could not tell.
TEST_F(WafManager, NothingIsSignalledWhenTheProcessTableCannotBeRead) {
    ASSERT_TRUE(deploy_waf(ops, golden_params("one-site"), host));
    zelkor::testing::ProcessGroup sleeper("exec sleep 600");
    const std::string named = std::to_string(sleeper.pid()) + "\n";
    root.write("zelkor-waf.pid", named);
    host.probes = service::ProbePrograms{service::kKillPath, root.file("no-ps")};
    const auto refused = zelkor::testing::ps_refused(host.probes.ps);
    host.runner = zelkor::testing::refusing_ps(host.probes.ps, nginx.runner());
    host.terminate_and_wait = service::terminate_and_wait;

    const auto stopped = deploy_waf(ops, WafData{}, host);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().text, "nginx left alone: cannot tell whether the daemon's " + host.paths.nginx + " on " +
                                        host.paths.nginx_conf() + " runs: the process table cannot be read: " +
                                        utils::display_command_error(refused));
    EXPECT_TRUE(sleeper.running());
    EXPECT_EQ(read_file(host.paths.pid_file), named);
}

// ps is refused once, when the deploy looks whether nginx runs, after the new set went live:
// nothing tells whether the nginx there is the daemon's. The previous set goes back, record
// included, and no nginx is started, reloaded or stopped; the reply says so.
TEST_F(WafManager, PsRefusedOnceTouchesNoNginxAndPutsThePreviousSetBack) {
    ASSERT_TRUE(deploy_waf(ops, golden_params("one-site"), host));
    nginx_runs();
    const auto before = snapshot(host.paths.dir);
    int refusals = 1;
    host.runner.run = [&, run = host.runner.run](
                          const utils::CommandSpec& spec) -> tl::expected<std::string, utils::CommandError> {
        if (spec.program == host.probes.ps && refusals > 0) {
            --refusals;
            return tl::unexpected(zelkor::testing::ps_refused(spec.program));
        }
        return run(spec);
    };
    nginx.calls.clear();
    loaded.clear();
    const auto failed = deploy_waf(ops, golden_params("mixed"), host);
    ASSERT_FALSE(failed);
    EXPECT_EQ(display_waf_error(failed.error()),
              "nginx left alone: cannot tell whether the daemon's " + host.paths.nginx + " on " +
                  host.paths.nginx_conf() + " runs: the process table cannot be read: " +
                  utils::display_command_error(zelkor::testing::ps_refused(host.probes.ps)) +
                  "; the previous WAF files are back, and no nginx was started, reloaded or stopped: whether one "
                  "runs is not known");
    EXPECT_EQ(snapshot(host.paths.dir), before);
    EXPECT_EQ(nginx_calls(), (std::vector<std::vector<std::string>>{{"-c", waf("nginx.conf.next"), "-t"}}));
    EXPECT_TRUE(terminated.empty());
    EXPECT_TRUE(loaded.empty());
}

TEST_F(WafManager, StartFailureLeavesTheAnchorAlone) {
    nginx.answer = [](const utils::CommandSpec& spec) -> FakeRunner::Answer {
        if (spec.args.back() == "-t") return utils::CommandOutput{};
        return utils::CommandOutput{"", "bind() failed", 1};
    };
    auto failed = deploy_waf(ops, golden_params("one-site"), host);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(display_waf_error(failed.error()).starts_with("Failed to start nginx: ")) << failed.error().text;
    EXPECT_TRUE(snapshot(host.paths.dir).empty()) << "the set nginx did not start is not left as the deployed one";
    EXPECT_TRUE(loaded.empty());
}

// `nginx -s reload` succeeds once the signal is delivered; the master may still refuse the new
// configuration and go on with the old one. Then the previous files come back, nginx is reloaded
// onto them, and the anchor keeps its rules.
TEST_F(WafManager, ReloadNginxDidNotTakeRestoresThePreviousSet) {
    struct Case {
        const char* name;
        std::function<void(WafManager&)> at_reload;  // what the first reload does
        std::string reply_start;
        std::size_t reloads;  // reload commands, the one back onto the previous set included
        bool recorded;        // nginx confirmed the previous set again, and the record says so
    };
    const Case cases[] = {
        {"no new workers", [](WafManager&) {}, "Failed to reload nginx: nginx master 4242 started no new workers within 1s",
         2, true},
        {"master gone",
         [](WafManager& t) {
             t.root.write("ps-children", " 4243 1\n");
             fs::remove(t.root.file("alive"));
         },
         "Failed to reload nginx: nginx master 4242 is gone", 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(host.paths.dir);
        fs::remove(host.paths.pid_file);
        fs::remove(root.file("alive"));  // no nginx of an earlier case runs on
        nginx.answer = [](const utils::CommandSpec&) -> FakeRunner::Answer { return utils::CommandOutput{}; };
        ASSERT_TRUE(deploy_waf(ops, golden_params("one-site"), host));
        nginx_runs();
        const auto before = snapshot(host.paths.dir);
        loaded.clear();
        nginx.calls.clear();
        int reloads = 0;
        nginx.answer = [&](const utils::CommandSpec& spec) -> FakeRunner::Answer {
            if (spec.args.back() == "reload" && reloads++ == 0) {
                EXPECT_NE(read_file(waf("nginx.conf")), before.at("nginx.conf")) << "the new set is live at the reload";
                c.at_reload(*this);
            } else if (spec.args.back() == "reload") {
                EXPECT_EQ(snapshot_but_record(host.paths.dir), snapshot_but_record_of(before))
                    << "the previous set is back at the second reload";
                new_workers();
            }
            return utils::CommandOutput{};
        };

        auto failed = deploy_waf(ops, golden_params("mixed"), host);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().kind, WafError::Kind::Other);
        EXPECT_TRUE(failed.error().text.starts_with(c.reply_start)) << failed.error().text;
        EXPECT_EQ(snapshot_but_record(host.paths.dir), snapshot_but_record_of(before));
        EXPECT_EQ(fs::exists(waf("nginx.loaded")), c.recorded);
        EXPECT_EQ(reloads, static_cast<int>(c.reloads));
        EXPECT_EQ(nginx_calls().size(), 1 + c.reloads) << "the test, then reloads only";
        EXPECT_TRUE(loaded.empty()) << "the anchor keeps its rules";
    }
    const auto t = texts(logs);
    EXPECT_NE(std::find(t.begin(), t.end(), "nginx (WAF) runs the previous configuration again"), t.end());
}

// nginx took the new set but the record of it cannot be written (a directory that cannot be
// moved aside stands in its place): the deploy fails, and nginx is reloaded back onto the
// previous set, which is whole again.
TEST_F(WafManager, RecordThatCannotBeSavedTakesNginxBackToThePreviousSet) {
    ASSERT_TRUE(deploy_waf(ops, golden_params("one-site"), host));
    nginx_runs();
    const auto before = snapshot_but_record(host.paths.dir);
    fs::remove(waf("nginx.loaded"));
    fs::create_directory(waf("nginx.loaded"));
    root.write("waf/nginx.loaded/in-the-way", "");
    const testing::RefusedRenames refused{waf("nginx.loaded")};
    loaded.clear();
    nginx.calls.clear();

    auto failed = deploy_waf(ops, golden_params("mixed"), host);

    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().text.starts_with("Failed to record the WAF configuration nginx runs: rename " +
                                                waf("nginx.loaded.tmp") + " -> " + waf("nginx.loaded") + ": "))
        << failed.error().text;
    auto after = snapshot_but_record(host.paths.dir);
    after.erase("nginx.loaded.tmp");
    EXPECT_EQ(after, before);
    EXPECT_EQ(nginx_calls().size(), 3u) << "the test, the reload, the reload back";
    EXPECT_TRUE(loaded.empty()) << "the anchor keeps its rules";
}

// Once pf took the new anchor, the marker of the swap cannot be removed (a directory stands in its
// place): a start would put the previous set back, so the deploy fails and nginx and the anchor go
// back to it now. A switch-off whose nginx.conf cannot be removed fails likewise: the next start
// would run the WAF again.
TEST_F(WafManager, MarkerThatCannotBeRemovedFailsTheDeploy) {
    ASSERT_TRUE(deploy_waf(ops, golden_params("one-site"), host));
    nginx_runs();
    const auto before = snapshot_but_record(host.paths.dir);
    const auto obstruct_at_anchor_load = [this](const std::string& name) {
        ON_CALL(ops, load_anchor(_, _)).WillByDefault(Invoke([this, name](const std::string&, const std::string& f) {
            loaded.push_back(read_file(f));
            fs::remove_all(waf(name));
            fs::create_directories(waf(name) + "/in-the-way");
            return pf::PfStatus{};
        }));
    };
    obstruct_at_anchor_load("deploy.pending");
    loaded.clear();
    nginx.calls.clear();

    auto failed = deploy_waf(ops, golden_params("mixed"), host);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().text.starts_with("Failed to mark the WAF deploy as done: remove " + waf("deploy.pending")))
        << failed.error().text;
    EXPECT_EQ(snapshot_but_record(host.paths.dir), before);
    EXPECT_EQ(nginx_calls().size(), 3u) << "the test, the reload, the reload back";
    EXPECT_EQ(loaded, (std::vector<std::string>{read_file(kGolden / "mixed" / "anchor.conf"), before.at("anchor.conf")}));

    fs::remove_all(waf("deploy.pending"));
    obstruct_at_anchor_load("nginx.conf");
    auto off = deploy_waf(ops, WafData{}, host);
    ASSERT_FALSE(off);
    EXPECT_THAT(off.error().text, ::testing::EndsWith("remove " + waf("nginx.conf") +
                                                      ": Is a directory (os error 21); the next start runs the WAF "
                                                      "again on the files left"));
    EXPECT_EQ(read_file(waf("anchor.conf")), before.at("anchor.conf")) << "the rest of the set stays for that start";
}

// A swap that fails part-way, at a rename or at the final nginx.conf, puts the previous set back
// whole and touches neither nginx nor the anchor.
TEST_F(WafManager, SwapFailingPartWayLeavesThePreviousSetWhole) {
    // The previous set has TLS on sites 1 and 2; the new one renews both and adds a fourth site
    // with TLS, so the renames of sites 1 and 2 are done when site 3's fail.
    WafData next = golden_params("mixed");
    for (auto* site : {&next.sites[1], &next.sites[2]}) {
        site->tls->certificate.pem_encoded += "renewed\n";
        site->tls->private_key += "renewed\n";
    }
    next.sites.push_back(next.sites[2]);
    next.sites.back().listen.addr = "203.0.113.12";
    for (const char* obstacle : {"site3.key", "nginx.conf.tmp"}) {
        SCOPED_TRACE(obstacle);
        fs::remove_all(host.paths.dir);
        ASSERT_TRUE(deploy_waf(ops, golden_params("mixed"), host));
        nginx_runs();
        const auto before = snapshot(host.paths.dir);
        fs::create_directories(waf(obstacle) + "/in-the-way");
        const testing::RefusedRenames refused{waf(obstacle)};  // nor can it be moved aside
        nginx.calls.clear();
        loaded.clear();

        auto failed = deploy_waf(ops, next, host);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().kind, WafError::Kind::Other);
        EXPECT_NE(failed.error().text.find(obstacle), std::string::npos) << failed.error().text;
        EXPECT_EQ(snapshot(host.paths.dir), before);
        EXPECT_EQ(mode_of(waf("site1.key")), 0600u);
        EXPECT_EQ(nginx_calls().size(), 1u) << "nginx only tested the candidates";
        EXPECT_TRUE(loaded.empty());
    }
}

TEST_F(WafManager, FewerTlsSitesRemoveTheOldSiteFiles) {
    ASSERT_TRUE(deploy_waf(ops, golden_params("mixed"), host));
    WafData fewer = golden_params("mixed");
    fewer.sites[0].tls = fewer.sites[2].tls;
    fewer.sites[0].tls->port = 443;
    fewer.sites.resize(1);
    ASSERT_TRUE(deploy_waf(ops, fewer, host));
    for (const char* gone : {"site1.crt", "site1.key", "site2.crt", "site2.key"}) EXPECT_FALSE(fs::exists(waf(gone))) << gone;
    EXPECT_TRUE(fs::exists(waf("site0.crt")));
    EXPECT_EQ(mode_of(waf("site0.key")), 0600u);
}

// The deploy answers once the master has ended (and its workers with it), within the bound.
TEST_F(WafManager, NoSitesStopsNginxEmptiesTheAnchorAndRemovesTheFiles) {
    ASSERT_TRUE(deploy_waf(ops, golden_params("mixed"), host));
    root.write("waf/keep.txt", "not ours");
    nginx_runs();
    nginx.calls.clear();
    loaded.clear();

    auto done = deploy_waf(ops, WafData{}, host);
    ASSERT_TRUE(done) << display_waf_error(done.error());
    EXPECT_TRUE(nginx_calls().empty());
    EXPECT_EQ(terminated, (std::vector<std::pair<std::int32_t, std::chrono::milliseconds>>{{4242, host.stop_wait}}));
    EXPECT_EQ(loaded, std::vector<std::string>{""});
    EXPECT_EQ(snapshot(host.paths.dir), (std::map<std::string, std::string>{{"keep.txt", "not ours"}}));
    auto t = texts(logs);
    EXPECT_NE(std::find(t.begin(), t.end(), "WAF disabled (no sites)"), t.end());

    // Again, with nothing running: nothing is signalled.
    terminated.clear();
    nginx.calls.clear();
    ASSERT_TRUE(deploy_waf(ops, WafData{}, host));
    EXPECT_TRUE(nginx_calls().empty());
    EXPECT_TRUE(terminated.empty());
    EXPECT_EQ(loaded.size(), 2u);

    // An nginx that outlasts the bound: the WAF is switched off all the same (the anchor emptied,
    // the files gone), but the deploy says nginx still runs.
    ASSERT_TRUE(deploy_waf(ops, golden_params("one-site"), host));
    nginx_runs();
    root.write("stuck", "");
    host.stop_wait = std::chrono::seconds(3);
    auto stuck = deploy_waf(ops, WafData{}, host);
    ASSERT_FALSE(stuck);
    EXPECT_EQ(stuck.error().kind, WafError::Kind::Other);
    EXPECT_EQ(stuck.error().text, "Failed to stop nginx: nginx (pid 4242) is still running after 3 s");
    EXPECT_EQ(loaded.back(), "");
    EXPECT_EQ(snapshot(host.paths.dir), (std::map<std::string, std::string>{{"keep.txt", "not ours"}}));
    t = texts(logs);
    EXPECT_NE(std::find(t.begin(), t.end(), "Failed to stop nginx on WAF disable: " + stuck.error().text), t.end());
    EXPECT_EQ(std::count(t.begin(), t.end(), "WAF disabled (no sites)"), 2);
}

// nginx forks every worker it is told to: a count above the host's processors is refused before
// anything is written or run; the processors are read at each deploy.
TEST_F(WafManager, WorkerCountAboveTheProcessorsIsRefusedBeforeAnythingChanges) {
    WafData data = golden_params("one-site");
    data.worker_processes = "65535";
    auto refused = deploy_waf(ops, data, host);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, WafError::Kind::InvalidInput);
    EXPECT_EQ(refused.error().text,
              R"(worker_processes must be "auto" or at most the 4 processors of this host, got "65535")");
    EXPECT_FALSE(fs::exists(host.paths.dir));
    EXPECT_TRUE(nginx_calls().empty());
    EXPECT_TRUE(loaded.empty());

    for (const char* count : {"4", "auto"}) {
        data.worker_processes = count;
        ASSERT_TRUE(deploy_waf(ops, data, host)) << count;
        EXPECT_TRUE(read_file(waf("nginx.conf")).starts_with(std::string("worker_processes ") + count + ";\n"));
    }
    host.processors = [] { return 2u; };
    data.worker_processes = "4";
    ASSERT_FALSE(deploy_waf(ops, data, host)) << "two processors now";
    // Without sites nothing starts: the count is only checked for its form.
    data.sites.clear();
    data.worker_processes = "65535";
    EXPECT_TRUE(deploy_waf(ops, data, host));
}

TEST_F(WafManager, RefusedBeforeAnythingChanges) {
    WafData invalid;
    invalid.paranoia_level = 9;
    auto refused = deploy_waf(ops, invalid, host);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, WafError::Kind::InvalidInput);
    EXPECT_EQ(display_waf_error(refused.error()), "paranoia_level must be in 1..4, got 9");
    EXPECT_FALSE(fs::exists(host.paths.dir));

    ::chmod(host.paths.nginx.c_str(), 0644);
    auto missing = deploy_waf(ops, invalid, host);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, WafError::Kind::NginxNotAvailable);
    EXPECT_EQ(display_waf_error(missing.error()), "nginx not available");
    EXPECT_TRUE(nginx_calls().empty());
    EXPECT_TRUE(checked.empty());
}

TEST_F(WafManager, UncreatableDirectory) {
    root.write("file", "");
    host.paths.dir = root.file("file/waf");
    auto failed = deploy_waf(ops, golden_params("one-site"), host);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, WafError::Kind::CreateDir);
    EXPECT_EQ(failed.error().text, "create " + host.paths.dir + ": Not a directory (os error 20)");
}

TEST_F(WafManager, InitRestoresFromTheDeployedFiles) {
    ::chmod(host.paths.nginx.c_str(), 0644);
    EXPECT_EQ(init_waf(ops, host), std::nullopt);
    EXPECT_EQ(texts(logs).back(), "nginx not available at " + host.paths.nginx);

    ::chmod(host.paths.nginx.c_str(), 0755);
    EXPECT_EQ(init_waf(ops, host), std::nullopt);
    EXPECT_EQ(texts(logs).back(), "No WAF LKG config found, WAF idle");
    EXPECT_TRUE(nginx_calls().empty());

    ASSERT_TRUE(deploy_waf(ops, golden_params("one-site"), host));
    nginx.calls.clear();
    loaded.clear();
    root.write("zelkor-waf.pid", "4242\n");  // left by an nginx that died
    EXPECT_EQ(init_waf(ops, host), std::nullopt);
    EXPECT_EQ(nginx_calls(), (std::vector<std::vector<std::string>>{{"-c", waf("nginx.conf"), "-t"}, {"-c", waf("nginx.conf")}}));
    EXPECT_EQ(loaded, std::vector<std::string>{read_file(waf("anchor.conf"))});
    EXPECT_EQ(texts(logs).back(), "nginx (WAF) started from LKG config");

    // An nginx that outlived the daemon and runs the deployed set, as its record says, is left
    // alone; one that runs something else, or that no record speaks for, is reloaded onto the set.
    nginx_runs();
    nginx.calls.clear();
    loaded.clear();
    EXPECT_EQ(init_waf(ops, host), std::nullopt);
    EXPECT_TRUE(nginx_calls().empty());
    EXPECT_EQ(texts(logs).back(), "nginx (WAF) already runs the LKG config");
    EXPECT_EQ(loaded, std::vector<std::string>{read_file(waf("anchor.conf"))}) << "the anchor is loaded again";

    for (const char* record : {"another set\n", ""}) {
        SCOPED_TRACE(record);
        if (*record) {
            root.write("waf/nginx.loaded", record);
        } else {
            fs::remove(waf("nginx.loaded"));
        }
        nginx.calls.clear();
        EXPECT_EQ(init_waf(ops, host), std::nullopt);
        EXPECT_EQ(nginx_calls(), (std::vector<std::vector<std::string>>{{"-c", waf("nginx.conf"), "-t"}, {"-c", waf("nginx.conf"), "-s", "reload"}}));
        EXPECT_EQ(texts(logs).back(), "nginx (WAF) reloaded from LKG config");
        nginx.calls.clear();
        EXPECT_EQ(init_waf(ops, host), std::nullopt);
        EXPECT_TRUE(nginx_calls().empty()) << "the record names the set now";
    }
}

// The failure of a start that found the marker of a deploy under way unusable and moved it aside.
std::string marker_moved_aside_text(const std::string& path, const std::string& aside, const std::string& why) {
    return "WAF deploy marker " + path + " is unusable (" + why + ") and was moved aside as " + aside +
           ": the files of an interrupted deploy are known only by their previous copies";
}

// A marker that names a file outside the WAF directory is none of the daemon's: it puts nothing
// back and removes nothing, it is moved aside, and the start goes on from the deployed files,
// telling where the marker went; so does the next start, until a deploy settles it.
TEST_F(WafManager, InitTouchesNothingOutsideTheWafDirectory) {
    ASSERT_TRUE(deploy_waf(ops, golden_params("one-site"), host));
    const auto deployed = snapshot(host.paths.dir);
    const std::string outside = root.write("outside", "not the WAF's");
    const std::string marker = "created " + outside + "\ncreated " + waf("nginx.conf") + "\n";
    root.write("waf/deploy.pending", marker);
    nginx.calls.clear();

    const auto failure = init_waf(ops, host);
    EXPECT_EQ(read_file(outside), "not the WAF's");
    const auto aside = testing::moved_aside(waf("deploy.pending"));
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(failure, marker_moved_aside_text(waf("deploy.pending"), aside[0], outside + ": not a file of " + host.paths.dir));
    EXPECT_EQ(read_file(aside[0]), marker);
    EXPECT_THAT(texts(logs), ::testing::Contains(testing::moved_aside_line(
                                 waf("deploy.pending"), aside[0], outside + ": not a file of " + host.paths.dir)));
    auto still = snapshot(host.paths.dir);
    still.erase(aside[0].substr(host.paths.dir.size() + 1));
    EXPECT_EQ(still["deploy.pending.moved-aside"], aside[0] + "\n" + outside + ": not a file of " + host.paths.dir + "\n");
    still.erase("deploy.pending.moved-aside");  // the move remembered
    EXPECT_EQ(still, deployed);
    EXPECT_EQ(nginx_calls(), (std::vector<std::vector<std::string>>{{"-c", waf("nginx.conf"), "-t"}, {"-c", waf("nginx.conf")}}));

    EXPECT_EQ(init_waf(ops, host), failure) << "a later start tells it too";
    ASSERT_TRUE(deploy_waf(ops, golden_params("one-site"), host));
    EXPECT_FALSE(fs::exists(fs::symlink_status(waf("deploy.pending.moved-aside")))) << "the deploy settled it";
    EXPECT_EQ(init_waf(ops, host), std::nullopt);
}

// A deploy killed once nginx took the new set but before it was committed: the next start puts
// the deployed set back whole (anchor text included), reloads nginx onto it and loads its anchor.
TEST_F(WafManager, InitPutsBackTheSetOfADeployCutShort) {
    ASSERT_TRUE(deploy_waf(ops, golden_params("one-site"), host));
    nginx_runs();
    const auto deployed = snapshot(host.paths.dir);
    const std::string at_kill = root.file("at-kill");
    nginx.answer = [&](const utils::CommandSpec& spec) -> FakeRunner::Answer {
        if (spec.args.back() == "reload") {
            new_workers();
            fs::copy(host.paths.dir, at_kill);  // what the disk holds should the daemon die now
        }
        return utils::CommandOutput{};
    };
    ASSERT_TRUE(deploy_waf(ops, golden_params("mixed"), host));
    fs::remove_all(host.paths.dir);
    fs::rename(at_kill, host.paths.dir);
    ASSERT_TRUE(fs::exists(waf("deploy.pending")));
    ASSERT_NE(read_file(waf("nginx.conf")), deployed.at("nginx.conf"));
    nginx.calls.clear();
    loaded.clear();

    EXPECT_EQ(init_waf(ops, host), std::nullopt);
    EXPECT_EQ(snapshot(host.paths.dir), deployed);
    EXPECT_EQ(nginx_calls(), (std::vector<std::vector<std::string>>{{"-c", waf("nginx.conf"), "-t"}, {"-c", waf("nginx.conf"), "-s", "reload"}}));
    EXPECT_EQ(loaded, std::vector<std::string>{deployed.at("anchor.conf")});
    const auto t = texts(logs);
    EXPECT_NE(std::find(t.begin(), t.end(), "Put back the WAF files of an interrupted deploy"), t.end());
}

// The state a kill during the put-back of a cut-short deploy leaves: the one-site set was deployed,
// the mixed set was swapped in and nginx reloaded onto it when the daemon died; the put-back had
// removed the files the mixed set added and moved the first `moved_back` kept files back. Gives
// the deployed set.
std::map<std::string, std::string> put_back_cut_short(WafManager& t, std::size_t moved_back) {
    const auto reloads = [&t](const utils::CommandSpec& spec) -> FakeRunner::Answer {
        if (spec.args.back() == "reload") t.new_workers();
        return utils::CommandOutput{};
    };
    t.nginx.answer = reloads;
    EXPECT_TRUE(deploy_waf(t.ops, golden_params("one-site"), t.host));
    t.nginx_runs();
    const auto deployed = snapshot(t.host.paths.dir);
    const std::string at_kill = t.root.file("at-kill");
    t.nginx.answer = [&](const utils::CommandSpec& spec) -> FakeRunner::Answer {
        if (spec.args.back() == "reload") {
            t.new_workers();
            fs::copy(t.host.paths.dir, at_kill);
        }
        return utils::CommandOutput{};
    };
    EXPECT_TRUE(deploy_waf(t.ops, golden_params("mixed"), t.host));
    fs::remove_all(t.host.paths.dir);
    fs::rename(at_kill, t.host.paths.dir);
    t.nginx.answer = reloads;

    std::vector<std::string> kept;
    std::istringstream marker(read_file(t.waf("deploy.pending")));
    for (std::string line; std::getline(marker, line);) {
        if (line.starts_with("created ")) fs::remove(line.substr(8));
        if (line.starts_with("kept ")) kept.push_back(line.substr(5));
    }
    EXPECT_GT(kept.size(), moved_back);
    for (std::size_t i = 0; i < moved_back && i < kept.size(); ++i) fs::rename(kept[i] + ".prev", kept[i]);
    t.nginx.calls.clear();
    t.loaded.clear();
    return deployed;
}

// A put-back cut short by a kill is finished by the next start, which then runs nginx on the
// deployed set and loads its anchor. A kept file gone under both names is still a failure.
TEST_F(WafManager, InitFinishesAPutBackCutShort) {
    const auto deployed = put_back_cut_short(*this, 1);
    fs::remove(root.file("alive"));  // the host went down with the daemon
    EXPECT_EQ(init_waf(ops, host), std::nullopt);
    EXPECT_EQ(snapshot(host.paths.dir), deployed);
    EXPECT_EQ(nginx_calls(), (std::vector<std::vector<std::string>>{{"-c", waf("nginx.conf"), "-t"}, {"-c", waf("nginx.conf")}}));
    EXPECT_EQ(loaded, std::vector<std::string>{deployed.at("anchor.conf")});
    const auto t = texts(logs);
    EXPECT_NE(std::find(t.begin(), t.end(), "Put back the WAF files of an interrupted deploy"), t.end());

    fs::remove_all(host.paths.dir);
    put_back_cut_short(*this, 0);
    fs::remove(waf("modsec-main.conf"));
    fs::remove(waf("modsec-main.conf.prev"));
    const auto lost = init_waf(ops, host);
    EXPECT_EQ(lost, "WAF files of an interrupted deploy not put back: rename " + waf("modsec-main.conf.prev") + " -> " +
                        waf("modsec-main.conf") + ": No such file or directory (os error 2)");
    EXPECT_TRUE(fs::exists(waf("deploy.pending")));
    EXPECT_TRUE(nginx_calls().empty());
}

// A deploy that finds the marker of a cut-short put-back finishes it before it changes anything,
// and never removes the kept files the marker names: a refused set leaves the deployed one whole,
// and while the put-back cannot finish nothing is deployed over it.
TEST_F(WafManager, DeployFinishesAPutBackCutShortFirst) {
    const auto deployed = put_back_cut_short(*this, 1);
    refuse_test();
    auto refused = deploy_waf(ops, golden_params("mixed"), host);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().text.starts_with("nginx config test failed: ")) << refused.error().text;
    EXPECT_EQ(snapshot_but_record(host.paths.dir), snapshot_but_record_of(deployed));

    fs::remove_all(host.paths.dir);
    put_back_cut_short(*this, 0);
    fs::remove(waf("modsec-main.conf"));
    fs::remove(waf("modsec-main.conf.prev"));
    for (const WafData& data : {golden_params("mixed"), WafData{}}) {
        auto blocked = deploy_waf(ops, data, host);
        ASSERT_FALSE(blocked);
        EXPECT_TRUE(blocked.error().text.starts_with("WAF files of an interrupted deploy not put back: ")) << blocked.error().text;
        EXPECT_TRUE(fs::exists(waf("deploy.pending")));
        EXPECT_EQ(read_file(waf("nginx.conf")), deployed.at("nginx.conf"));
        EXPECT_EQ(read_file(waf("anchor.conf")), deployed.at("anchor.conf"));
        EXPECT_TRUE(nginx_calls().empty());
        EXPECT_TRUE(terminated.empty());
        EXPECT_TRUE(loaded.empty());
    }
}

TEST_F(WafManager, InitFailures) {
    ASSERT_TRUE(deploy_waf(ops, golden_params("one-site"), host));

    // nginx takes the LKG in its check, and fails to start on it.
    nginx.answer = [](const utils::CommandSpec& spec) -> FakeRunner::Answer {
        if (spec.args.back() == "-t") return utils::CommandOutput{};
        return utils::CommandOutput{"", "emerg", 1};
    };
    auto failed = init_waf(ops, host);
    ASSERT_TRUE(failed);
    EXPECT_EQ(*failed, "WAF nginx restore from LKG failed: Failed to start nginx: " + host.paths.nginx + " -c " +
                           waf("nginx.conf") + " failed (code 1): emerg");
    EXPECT_EQ(logs.events().back().level, spdlog::level::warn);
    EXPECT_EQ(logs.events().back().text, *failed);

    nginx.answer = [](const utils::CommandSpec&) -> FakeRunner::Answer { return utils::CommandOutput{}; };
    fs::remove(waf("anchor.conf"));
    EXPECT_EQ(init_waf(ops, host), "WAF anchor LKG unreadable: No such file or directory (os error 2)");

    root.write("waf/anchor.conf", "pass\n");
    ON_CALL(ops, load_anchor(_, _)).WillByDefault(Invoke([](const std::string& a, const std::string& f) {
        return pf::PfStatus(tl::unexpected(pf::PfError::anchor_load(a, f, zelkor::testing::nonzero_pfctl("x", 1, "busy"))));
    }));
    auto anchor = init_waf(ops, host);
    ASSERT_TRUE(anchor);
    EXPECT_TRUE(anchor->starts_with("WAF anchor reload from LKG failed: Failed to load waf anchor: ")) << *anchor;
}

// An LKG nginx's own check refuses is damage: it is moved aside with nginx's words, and the nginx
// that serves is neither reloaded nor stopped; the anchor keeps what pf holds.
TEST_F(WafManager, InitMovesAsideAnLkgNginxRefusesAndLeavesTheServingNginx) {
    ASSERT_TRUE(deploy_waf(ops, golden_params("one-site"), host));
    nginx_runs();
    fs::remove(waf("nginx.loaded"));  // nothing says what it runs: the start would reload it
    const auto takes = nginx.answer;
    nginx.answer = [](const utils::CommandSpec&) -> FakeRunner::Answer {
        return utils::CommandOutput{"", "nginx: [emerg] unknown directive \"x\"\nnginx: test failed\n", 1};
    };
    nginx.calls.clear();
    loaded.clear();
    terminated.clear();
    const auto failure = init_waf(ops, host);
    const auto aside = testing::moved_aside(waf("nginx.conf"));
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(failure, testing::lkg_moved_aside_text(waf("nginx.conf"), aside[0],
                                                     "refused by " + host.paths.nginx + " -c " + waf("nginx.conf") +
                                                         " -t (code 1): nginx: [emerg] unknown directive \"x\"\\nnginx: "
                                                         "test failed"));
    EXPECT_EQ(nginx_calls(), (std::vector<std::vector<std::string>>{{"-c", waf("nginx.conf"), "-t"}}));
    EXPECT_TRUE(terminated.empty());
    EXPECT_TRUE(loaded.empty());

    nginx.answer = takes;
    const auto deployed = deploy_waf(ops, golden_params("mixed"), host);
    EXPECT_TRUE(deployed) << deployed.error().text;
}

// Links planted where the WAF keeps its files send nothing elsewhere: a link at the directory
// becomes a real directory before a deploy writes there, and nginx is never started on a link at
// nginx.conf: the link is moved aside, and the WAF is idle.
TEST_F(WafManager, PlantedLinksAreReplacedOrRefusedNeverFollowed) {
    const std::string elsewhere = root.file("elsewhere");
    fs::create_directory(elsewhere);
    fs::create_directory_symlink(elsewhere, host.paths.dir);
    ASSERT_TRUE(deploy_waf(ops, golden_params("one-site"), host));
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(host.paths.dir)));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(waf("nginx.conf"))));

    const std::string other = root.write("other.conf", "events {}\n");
    fs::remove(waf("nginx.conf"));
    fs::create_symlink(other, waf("nginx.conf"));
    nginx.calls.clear();
    const auto failure = init_waf(ops, host);
    const auto aside = testing::moved_aside(waf("nginx.conf"));
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(failure, testing::lkg_moved_aside_text(waf("nginx.conf"), aside[0],
                                                     "found a symbolic link, not a regular file"));
    EXPECT_EQ(read_file(other), "events {}\n");
    EXPECT_TRUE(nginx_calls().empty());
}

// What the start cannot use at nginx.conf or anchor.conf (a directory, a fifo, a link, text that is
// not UTF-8) is moved aside, and the WAF restore failed naming it and where it went. The nginx that
// serves is left as it runs: nothing tells what it serves, so it is neither stopped, as one of a
// first deploy cut short would be, nor reloaded; the anchor keeps what pf holds. The next deploy
// works.
TEST_F(WafManager, InitWithAnLkgMovedAsideLeavesTheServingNginx) {
    for (const std::string name : {"nginx.conf", "anchor.conf"}) {
        for (const auto& c : testing::unreadable_files("events {}\n# caf\xe9\n")) {
            SCOPED_TRACE(name + ", " + c.kind);
            fs::remove_all(host.paths.dir);
            ASSERT_TRUE(deploy_waf(ops, golden_params("one-site"), host));
            nginx_runs();
            c.make(waf(name));
            nginx.calls.clear();
            loaded.clear();
            terminated.clear();
            const auto failure = init_waf(ops, host);
            const auto aside = testing::moved_aside(waf(name));
            ASSERT_EQ(aside.size(), 1u);
            EXPECT_EQ(failure, testing::lkg_moved_aside_text(waf(name), aside[0], c.reason));
            EXPECT_TRUE(nginx_calls().empty());
            EXPECT_TRUE(terminated.empty());
            EXPECT_TRUE(loaded.empty());
            EXPECT_TRUE(deploy_waf(ops, golden_params("mixed"), host));
        }
    }
}

// A marker of a deploy cut short that the start cannot use (a directory, a fifo, a link, text that
// is not UTF-8) is moved aside, but tells all the same that a deploy was under way: the previous
// copies beside the live files come back as a readable marker would have them, whether or not a
// put-back had begun, and nginx runs the deployed set again with its anchor loaded. What the deploy
// created is known no longer: the start says where the marker went.
TEST_F(WafManager, InitPutsBackTheSetOfADeployCutShortWhoseMarkerIsDamaged) {
    for (const std::size_t moved_back : {0u, 1u}) {
        for (const auto& c : testing::unreadable_files("kept " + waf("nginx.conf") + "\n# caf\xe9\n")) {
            SCOPED_TRACE(std::to_string(moved_back) + " moved back, " + c.kind);
            fs::remove_all(host.paths.dir);
            const auto deployed = put_back_cut_short(*this, moved_back);
            c.make(waf("deploy.pending"));
            const auto failure = init_waf(ops, host);
            const auto asides = testing::moved_aside(waf("deploy.pending"));
            ASSERT_EQ(asides.size(), 1u);
            EXPECT_EQ(failure, marker_moved_aside_text(waf("deploy.pending"), asides[0], c.reason));
            auto after = snapshot(host.paths.dir);
            for (const auto& aside : testing::moved_aside(waf("deploy.pending"))) {
                after.erase(fs::path(aside).filename().string());
            }
            after.erase("deploy.pending.target");  // where the planted link led
            EXPECT_EQ(after.erase("deploy.pending.moved-aside"), 1u) << "the move remembered";
            EXPECT_EQ(after, deployed);
            EXPECT_FALSE(fs::exists(fs::symlink_status(waf("deploy.pending"))));
            EXPECT_EQ(nginx_calls(), (std::vector<std::vector<std::string>>{{"-c", waf("nginx.conf"), "-t"}, {"-c", waf("nginx.conf"), "-s", "reload"}}));
            EXPECT_EQ(loaded, std::vector<std::string>{deployed.at("anchor.conf")});
        }
    }
}

// What the daemon cannot use at one of the WAF's records (a directory, a fifo, a link, text that
// is not UTF-8) blocks nothing: the start goes on, and the deploy after it works and leaves
// nothing of the kind at that path.
TEST_F(WafManager, DamagedRecordsBlockNothing) {
    for (const char* name : {"nginx.conf", "nginx.loaded", "anchor.conf", "nginx.conf.prev"}) {
        for (const auto& c : testing::unreadable_files("events {}\n# caf\xe9\n")) {
            SCOPED_TRACE(std::string(name) + ", " + c.kind);
            fs::remove_all(host.paths.dir);
            ASSERT_TRUE(deploy_waf(ops, golden_params("one-site"), host));
            nginx_runs();
            c.make(waf(name));
            (void)init_waf(ops, host);
            const auto next = deploy_waf(ops, golden_params("mixed"), host);
            ASSERT_TRUE(next) << next.error().text;
            const auto left = fs::symlink_status(waf(name));
            EXPECT_TRUE(!fs::exists(left) || fs::is_regular_file(left));
            EXPECT_EQ(init_waf(ops, host), std::nullopt);
        }
    }
}

TEST(PrepareWafDir, RemovesOnlySiteCertificatesAndKeys) {
    TempDir dir;
    for (const char* name : {"site0.crt", "site1.key", "site2.crt.tmp", "site3.key.tmp", "site.crt", "nginx.conf",
                             "site0.pem", "xsite0.crt", "anchor.conf", "site0.crt.bak"}) {
        dir.write(name, "x");
    }
    prepare_waf_dir(dir.path());
    EXPECT_EQ(snapshot(dir.path()).size(), 5u);
    for (const char* kept : {"nginx.conf", "site0.pem", "xsite0.crt", "anchor.conf", "site0.crt.bak"}) {
        EXPECT_TRUE(fs::exists(dir.file(kept))) << kept;
    }
    prepare_waf_dir(dir.file("missing"));  // nothing to list: nothing happens
}

}  // namespace
}  // namespace zelkor::waf
