// The load balancer's apply path with a fake haproxy: the order of its steps, its error texts,
// and what a refused or unconfirmed configuration leaves on disk.

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "../support/log_capture.hpp"
#include "../support/moved_aside.hpp"
#include "../support/process_table.hpp"
#include "../support/refused_rename_hook.hpp"
#include "../support/temp_dir.hpp"
#include "../support/unreadable_file.hpp"
#include "lb/deploy.hpp"
#include "lb/model/lkg.hpp"
#include "lb/udp.hpp"
#include "utils/command.hpp"
#include "utils/secret_text.hpp"
#include "recording_pfctl.hpp"
#include "udp_builders.hpp"

namespace zelkor::lb {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using udp_testing::member;
using udp_testing::pool;
using udp_testing::RecordingPfctl;
using udp_testing::server;

void put(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// haproxy as the deploy sees it: the command lines it gets, a master (pid 4242) whose pid file,
// workers and reloads it keeps, the process table that shows them (or another program under the
// master's pid while "other.mark" exists), and the probe of the master (kill -0), alive while
// "alive.mark" exists (its workers live while it keeps them). Everything runs through the host's
// runner: its kill and ps are nowhere on disk. A reload reads haproxy.cfg when it is signalled and
// runs what it read once its new worker is up.
class DeployHaproxy {
public:
    explicit DeployHaproxy(const testing::TempDir& dir) : dir_(dir) {
        host.paths.haproxy = dir.write("haproxy", "#!/bin/sh\n", 0755);
        host.paths.config = dir.file("haproxy.cfg");
        host.paths.pid_file = dir.file("haproxy.pid");
        host.paths.socket = dir.file("haproxy.sock");
        host.paths.lkg = dir.file("lkg.json");
        host.paths.cert_base = dir.file("lb");
        host.paths.anchor_temp = dir.file("anchor.tmp");
        host.probes.kill = dir.file("alive");
        host.probes.ps = dir.file("ps");
        host.probes.alive = [this](std::int32_t pid) {
            if (pid == 4242) return std::filesystem::exists(dir_.file("alive.mark"));
            std::lock_guard lock(mu_);
            return workers_.contains(pid);
        };
        // A reload that is going to be confirmed is waited for as long as a real fault needs to
        // show; tests of an unconfirmed reload shorten the wait (expect_unconfirmed()).
        host.confirm_wait = std::chrono::seconds(60);
        host.confirm_poll = std::chrono::milliseconds(10);
        host.resignal = std::chrono::milliseconds(100);
        host.runner.run_output = [this](const utils::CommandSpec& spec) { return run_output(spec); };
        host.runner.run = [this](const utils::CommandSpec& spec) -> tl::expected<std::string, utils::CommandError> {
            auto out = run_output(spec);
            if (!out) return tl::unexpected(out.error());
            if (out->code != 0) {
                return tl::unexpected(utils::CommandError{utils::CommandError::Kind::NonZero, spec.program, "",
                                                          0, 0, out->code, out->stderr_text});
            }
            return out->stdout_text;
        };
        host.show_info = [this](const std::string&) -> Result<HaproxyInfo> {
            std::lock_guard lock(mu_);
            advance();
            if (show_info_failures > 0) {
                --show_info_failures;
                return fail("show info: connection reset by peer");
            }
            if (serving_ == 0) return fail("connect: No such file or directory");
            return HaproxyInfo{serving_};
        };
    }

    // A master that was started before the test (pid 4242, worker 100).
    void already_running() {
        put(host.paths.pid_file, "4242\n");
        put(dir_.file("alive.mark"), "");
        std::lock_guard lock(mu_);
        new_worker(testing::read_file(host.paths.config));
    }

    // The next reloads are not going to be confirmed: the deploy gives up after 2 s, having sent
    // SIGUSR2 again every 100 ms meanwhile.
    void expect_unconfirmed() { host.confirm_wait = std::chrono::seconds(2); }

    // One line per command: the program's base name and its arguments. The process listings the
    // deploy reads and its probes of the master are not among them.
    std::vector<std::string> commands() const {
        std::lock_guard lock(mu_);
        return commands_;
    }

    // The configuration the serving worker read, once the reloads under way have landed.
    std::string running_config() {
        std::lock_guard lock(mu_);
        advance();
        return running_config_;
    }

    int stacked_signals() const {
        std::lock_guard lock(mu_);
        return stacked_;
    }

    std::map<std::string, std::string> environments_seen;
    std::set<std::size_t> haproxy_output_max_seen;  // the bounds haproxy's commands were read to
    utils::CommandOutput check_answer{"", "", 0};
    utils::CommandOutput start_answer{"", "", 0};  // a start that does not exit 0 leaves no master
    int tables_without_haproxy = 0;                // listings that leave haproxy out first
    bool reload_takes = true;        // whether a SIGUSR2 brings up a new worker
    int signals_dropped = 0;         // SIGUSR2s a master busy re-executing loses first
    int show_info_failures = 0;      // "show info" exchanges that fail first
    std::string reload_refuses;      // a configuration holding this text fails to load on a reload
    int slow_reloads = 0;            // reloads that land only after haproxy.cfg has changed again
    bool keeps_reload_words = false;  // the master's command line shows "-sf ... -x ..." at all times
    bool reload_ends_master = false;  // the next SIGUSR2 ends the master, and its workers with it
    std::function<void()> at_next_reload;  // runs once, when the next SIGUSR2 arrives
    LbHost host;

private:
    void new_worker(std::string config) {
        serving_ = next_worker_++;
        workers_.insert(serving_);
        running_config_ = std::move(config);
    }

    // A slow reload lands once the file it read is no longer the one on disk.
    void advance() {
        if (reloading_ && testing::read_file(host.paths.config) != pending_config_) {
            reloading_ = false;
            new_worker(std::move(pending_config_));
        }
    }

    // The pids and parents of a listing of the full columns.
    static std::string ids_only(const std::string& table) {
        std::string out;
        std::istringstream lines(table);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            std::string pid, ppid;
            words >> pid >> ppid;
            out += pid + " " + ppid + "\n";
        }
        return out;
    }

    std::string process_table() {
        advance();
        std::string out = "    1     0     1 /sbin/init\n" + testing::own_process_line();
        if (tables_without_haproxy > 0) {
            --tables_without_haproxy;
            return out;
        }
        if (fs::exists(dir_.file("other.mark")) && fs::exists(dir_.file("alive.mark"))) return out + " 4242     1  4242 sshd\n";
        if (serving_ == 0 && workers_.empty()) return out;
        std::string master_args = "-W -D -f " + host.paths.config;
        if (reloading_ || keeps_reload_words) {
            master_args = "-sf " + std::to_string(serving_) + " -x sockpair@3 " + master_args;
        }
        out += fmt::format(" 4242     1  4242 {} {}\n", host.paths.haproxy, master_args);
        for (const auto w : workers_) {
            out += fmt::format("  {}  4242  4242 {} -W -D -f {}\n", w, host.paths.haproxy, host.paths.config);
        }
        out += "  777     1   777 sshd: root\n";
        return out;
    }

    void reload() {
        if (at_next_reload) std::exchange(at_next_reload, {})();
        advance();
        if (reloading_) {
            ++stacked_;
            return;
        }
        if (signals_dropped > 0) {
            --signals_dropped;
            return;
        }
        if (reload_ends_master) {
            reload_ends_master = false;
            fs::remove(dir_.file("alive.mark"));
            serving_ = 0;
            workers_.clear();
            return;
        }
        std::string config = testing::read_file(host.paths.config);
        if (!reload_takes || (!reload_refuses.empty() && config.find(reload_refuses) != std::string::npos)) return;
        if (slow_reloads > 0) {
            --slow_reloads;
            reloading_ = true;
            pending_config_ = std::move(config);
            return;
        }
        new_worker(std::move(config));
    }

    tl::expected<utils::CommandOutput, utils::CommandError> run_output(const utils::CommandSpec& spec) {
        std::lock_guard lock(mu_);
        if (spec.program == host.probes.ps) {
            std::string table = process_table();
            if (spec.args.size() == 5) table = ids_only(table);  // "-A -o pid= -o ppid="
            return utils::CommandOutput{std::move(table), "", 0};
        }
        if (spec.program == host.probes.kill && spec.args.at(0) == "-0") {
            return utils::CommandOutput{"", "", fs::exists(dir_.file("alive.mark")) ? 0 : 1};
        }
        std::string line = fs::path(spec.program).filename().string();
        for (const auto& a : spec.args) line += " " + a;
        commands_.push_back(line);
        if (spec.program == host.paths.haproxy) {
            for (const auto& e : spec.environment.value_or(std::vector<std::string>{"<inherited>"})) {
                environments_seen[e.substr(0, e.find('='))] = e;
            }
            haproxy_output_max_seen.insert(spec.output_max);
        }
        if (spec.program == host.paths.haproxy && spec.args.at(0) == "-c") {
            checked_config_ = testing::read_file(spec.args.at(2));
            return check_answer;
        }
        if (spec.program == host.paths.haproxy && spec.args.at(0) == "-W") {
            if (start_answer.code != 0) return start_answer;
            put(host.paths.pid_file, "4242\n");
            put(dir_.file("alive.mark"), "");
            workers_.clear();
            new_worker(testing::read_file(host.paths.config));
            return utils::CommandOutput{};
        }
        if (spec.args.at(0) == "-USR2") {
            reload();
            return utils::CommandOutput{};
        }
        if (spec.args.at(0) == "-TERM") {
            fs::remove(dir_.file("alive.mark"));
            serving_ = 0;
            workers_.clear();
            reloading_ = false;
            return utils::CommandOutput{};
        }
        return utils::CommandOutput{"", "unexpected command", 1};
    }

    const testing::TempDir& dir_;
    mutable std::mutex mu_;
    std::vector<std::string> commands_;
    std::string checked_config_;
    std::int32_t serving_ = 0;
    std::int32_t next_worker_ = 100;
    std::set<std::int32_t> workers_;
    std::string running_config_;
    bool reloading_ = false;
    std::string pending_config_;
    int stacked_ = 0;
};

constexpr const char* kKey = "-----BEGIN PRIVATE KEY-----\nS0VZ\n-----END PRIVATE KEY-----\n";

std::string pem(const std::string& body) {
    return "-----BEGIN CERTIFICATE-----\n" + body + "\n-----END CERTIFICATE-----\n";
}

Certificate cert(std::string id, const std::string& body) { return Certificate{std::move(id), pem(body), kKey}; }

// One http virtual server on 127.0.0.21:8080 in front of two members, with a TLS certificate.
LbData web(std::string cert_id = "web", const std::string& cert_body = "Q0VSVA==") {
    LbData data;
    data.certificates.push_back(cert(std::move(cert_id), cert_body));
    data.virtual_servers.push_back(server("vs1", "127.0.0.21", ProfileType::Http, "p1", {"8080"}));
    data.pools.push_back(pool("p1", {member("127.0.0.1", 9001), member("127.0.0.1", 9002)}));
    return data;
}

class LbDeploy : public ::testing::Test {
protected:
    std::string cert_file(const std::string& id) const { return lb_cert_path(fake.host.paths.cert_base, id); }
    // Every file a running haproxy or the LKG refers to, with its content.
    std::map<std::string, std::string> live_files() const {
        std::map<std::string, std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
            if (e.is_regular_file()) out[e.path().string()] = testing::read_file(e.path().string());
        }
        return out;
    }

    // The live files but the record of what haproxy serves, which a deploy that ends with haproxy
    // in doubt leaves out.
    std::map<std::string, std::string> live_files_but_record() const {
        auto out = live_files();
        out.erase(fake.host.paths.loaded());
        return out;
    }

    testing::TempDir dir;
    DeployHaproxy fake{dir};
    RecordingPfctl pfctl;
};

TEST_F(LbDeploy, RefusesWithoutHaproxyBeforeAnythingElseThenWithTheValidatorsText) {
    LbData invalid = web();
    invalid.virtual_servers[0].pool = "nope";
    invalid.enabled = false;
    fs::remove(fake.host.paths.haproxy);
    auto missing = deploy_lb(pfctl, invalid, fake.host);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, LbError::Kind::HaproxyNotAvailable);
    EXPECT_EQ(display_lb_error(missing.error()), "haproxy not available");

    fake.host.paths.haproxy = dir.write("haproxy", "#!/bin/sh\n", 0755);
    auto invalid_out = deploy_lb(pfctl, invalid, fake.host);
    ASSERT_FALSE(invalid_out);
    EXPECT_EQ(invalid_out.error().kind, LbError::Kind::InvalidInput);
    EXPECT_THAT(display_lb_error(invalid_out.error()), HasSubstr("nope"));
    EXPECT_TRUE(fake.commands().empty());
    EXPECT_TRUE(pfctl.calls().empty());
    EXPECT_FALSE(fs::exists(fake.host.paths.cert_base));
}

TEST_F(LbDeploy, FirstDeployStartsHaproxyTheNextReloadsItAndOldFilesGoOnlyAfterwards) {
    ::setenv("ZELKOR_TEST_BROKER_URL", "amqp://secret@broker", 1);
    auto first = deploy_lb(pfctl, web("old"), fake.host);
    ASSERT_TRUE(first) << display_lb_error(first.error());
    EXPECT_EQ(*first, "Deploy LB done");
    const std::string candidate = fake.host.paths.candidate();
    EXPECT_EQ(fake.commands(),
              (std::vector<std::string>{"haproxy -c -f " + candidate, "haproxy -W -D -f " + fake.host.paths.config}));
    EXPECT_THAT(fake.environments_seen, ::testing::ElementsAre(::testing::Pair("PATH", StartsWith("PATH=/sbin:"))));
    EXPECT_EQ(fake.haproxy_output_max_seen, std::set<std::size_t>{service::kServiceOutputMax});
    EXPECT_EQ(pfctl.calls().size(), 2u);  // the anchor "lb": checked, loaded
    EXPECT_EQ(pfctl.calls()[1].at(1), "lb");
    EXPECT_FALSE(fs::exists(candidate));
    EXPECT_FALSE(fs::exists(fake.host.paths.staging_cert_base()));
    EXPECT_EQ(testing::read_file(fake.host.paths.config), render_haproxy_config(web("old"), fake.host.paths.cert_base));
    EXPECT_EQ(testing::read_file(cert_file("old")), kKey + pem("Q0VSVA=="));
    EXPECT_EQ(*read_lb_lkg(fake.host.paths.lkg), web("old"));

    // The first signal is lost: it goes again until the new worker answers.
    fake.signals_dropped = 1;
    const auto n = fake.commands().size();
    auto second = deploy_lb(pfctl, web("new"), fake.host);
    ASSERT_TRUE(second) << display_lb_error(second.error());
    const auto commands = fake.commands();
    EXPECT_EQ(std::vector<std::string>(commands.begin() + static_cast<long>(n), commands.end()),
              (std::vector<std::string>{"haproxy -c -f " + candidate, "alive -USR2 4242", "alive -USR2 4242"}));
    EXPECT_FALSE(fs::exists(cert_file("old")));
    EXPECT_TRUE(fs::exists(cert_file("new")));
    EXPECT_EQ(*read_lb_lkg(fake.host.paths.lkg), web("new"));
}

TEST_F(LbDeploy, RefusedOrUnconfirmedConfigurationLeavesEveryLiveFileAsItWas) {
    fake.already_running();
    ASSERT_TRUE(deploy_lb(pfctl, web("web", "Q0VSVDE="), fake.host));
    const auto before = live_files();
    const auto commands_before = fake.commands().size();

    // A new body for the same certificate and a new certificate beside it.
    LbData next = web("web", "Q0VSVDI=");
    next.certificates.push_back(cert("extra", "RVhUUkE="));

    fake.check_answer = utils::CommandOutput{"out", "  [ALERT] parsing: bad keyword\n\n", 1};
    auto refused = deploy_lb(pfctl, next, fake.host);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, LbError::Kind::InvalidInput);
    EXPECT_EQ(display_lb_error(refused.error()), "haproxy config check failed: [ALERT] parsing: bad keyword");
    EXPECT_EQ(live_files(), before);
    EXPECT_EQ(fake.commands().size(), commands_before + 1);  // the check alone

    fake.check_answer = utils::CommandOutput{"only stdout\n", " \n", 2};
    auto refused_quietly = deploy_lb(pfctl, next, fake.host);
    ASSERT_FALSE(refused_quietly);
    EXPECT_EQ(display_lb_error(refused_quietly.error()), "haproxy config check failed: only stdout");

    fake.check_answer = utils::CommandOutput{"", std::string(3000, 'w') + "\n", 1};
    auto refused_at_length = deploy_lb(pfctl, next, fake.host);
    ASSERT_FALSE(refused_at_length);
    EXPECT_EQ(display_lb_error(refused_at_length.error()),
              "haproxy config check failed: " + std::string(utils::kProgramOutputMax, 'w') + "...[1976 more bytes]");

    fake.check_answer = utils::CommandOutput{};
    fake.reload_takes = false;
    fake.expect_unconfirmed();
    auto unconfirmed = deploy_lb(pfctl, next, fake.host);
    ASSERT_FALSE(unconfirmed);
    EXPECT_EQ(unconfirmed.error().kind, LbError::Kind::Other);
    EXPECT_THAT(display_lb_error(unconfirmed.error()), HasSubstr("did not answer on"));
    auto files_before = before;
    files_before.erase(fake.host.paths.loaded());
    EXPECT_EQ(live_files_but_record(), files_before);
    EXPECT_FALSE(fs::exists(fake.host.paths.loaded())) << "nothing confirmed what haproxy runs";
    EXPECT_EQ(fake.commands().back(), "alive -USR2 4242");
    const auto sent = fake.commands();
    EXPECT_GE(std::count(sent.begin(), sent.end(), "alive -USR2 4242"), 3);
}

// web() with its virtual server on port 8081: a configuration that differs from web()'s in its
// bind line alone.
LbData web_on_8081() {
    LbData data = web();
    data.virtual_servers[0].ports = {"8081"};
    return data;
}

// Once the daemon stops, the waits of a deploy end with the stop window: a reload that never
// shows, and the putting back after it, give up at its end instead of one confirmation wait each.
// In a process of its own, which the stop ends.
TEST_F(LbDeploy, WaitsEndWithTheStopWindow) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    fake.already_running();
    ASSERT_TRUE(deploy_lb(pfctl, web(), fake.host));
    fake.reload_takes = false;
    EXPECT_EXIT(
        {
            const auto began = std::chrono::steady_clock::now();
            utils::begin_stop(std::chrono::seconds(2));
            const bool taken = deploy_lb(pfctl, web_on_8081(), fake.host).has_value();
            std::_Exit(!taken && std::chrono::steady_clock::now() - began < fake.host.confirm_wait / 2 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// A reload that cannot load the new configuration while the worker serving before it could not be
// asked: that worker's answers confirm nothing, and haproxy ends up running the files put back.
TEST_F(LbDeploy, UnknownWorkerBeforeTheReloadConfirmsNothing) {
    fake.already_running();
    ASSERT_TRUE(deploy_lb(pfctl, web(), fake.host));
    const auto before = live_files();
    fake.show_info_failures = 1;
    fake.reload_refuses = "127.0.0.21:8081";
    fake.expect_unconfirmed();

    auto out = deploy_lb(pfctl, web_on_8081(), fake.host);
    ASSERT_FALSE(out) << "Deploy LB done although haproxy runs the previous configuration";
    EXPECT_EQ(out.error().kind, LbError::Kind::Other);
    EXPECT_EQ(display_lb_error(out.error()),
              "haproxy did not answer on " + fake.host.paths.socket + " with the new configuration within 2s");
    auto files_before = before;
    files_before.erase(fake.host.paths.loaded());
    EXPECT_EQ(live_files_but_record(), files_before);
    EXPECT_EQ(fake.running_config(), testing::read_file(fake.host.paths.config));
    EXPECT_EQ(*read_lb_lkg(fake.host.paths.lkg), web());
}

// A reload still loading when the wait ends (a large configuration): no second SIGUSR2 is stacked
// on it, and when it lands after the files were put back, haproxy is reloaded from them again.
TEST_F(LbDeploy, SlowReloadIsNeverStackedAndALateOneIsTakenBack) {
    fake.already_running();
    ASSERT_TRUE(deploy_lb(pfctl, web(), fake.host));
    const auto before = live_files();
    fake.slow_reloads = 1;
    fake.expect_unconfirmed();
    testing::LogCapture logs;

    auto out = deploy_lb(pfctl, web_on_8081(), fake.host);
    ASSERT_FALSE(out);
    EXPECT_THAT(display_lb_error(out.error()), HasSubstr("with the new configuration within"));
    EXPECT_EQ(fake.stacked_signals(), 0);
    EXPECT_EQ(live_files(), before);
    EXPECT_EQ(fake.running_config(), testing::read_file(fake.host.paths.config));
    EXPECT_THAT(logs.events(), ::testing::Contains(testing::LogEvent{"zelkor_edge_daemon::lb::apply", spdlog::level::warn,
                                                                     "haproxy reloaded with the previous configuration"}));
}

// A master whose command line keeps the words of a reload: the reload is still confirmed by its
// new worker, deploy after deploy.
TEST_F(LbDeploy, MasterThatKeepsTheWordsOfAReloadIsStillConfirmed) {
    fake.already_running();
    fake.keeps_reload_words = true;
    for (const LbData& data : {web(), web_on_8081(), web()}) {
        auto out = deploy_lb(pfctl, data, fake.host);
        ASSERT_TRUE(out) << display_lb_error(out.error());
        EXPECT_EQ(fake.running_config(), testing::read_file(fake.host.paths.config));
        EXPECT_EQ(*read_lb_lkg(fake.host.paths.lkg), data);
    }
}

// A reload that ends the master leaves nothing serving: haproxy is started again on the files put
// back, and confirmed; at start-up the same holds for the LKG's files.
TEST_F(LbDeploy, ReloadThatEndsTheMasterStartsHaproxyAgainOnThePreviousFiles) {
    fake.already_running();
    ASSERT_TRUE(deploy_lb(pfctl, web(), fake.host));
    const auto before = live_files();
    const auto sent = fake.commands().size();
    fake.reload_ends_master = true;
    testing::LogCapture logs;

    auto out = deploy_lb(pfctl, web_on_8081(), fake.host);
    ASSERT_FALSE(out);
    EXPECT_EQ(display_lb_error(out.error()), "haproxy master 4242 ended during the reload");
    const auto commands = fake.commands();
    EXPECT_EQ(std::vector<std::string>(commands.begin() + static_cast<long>(sent), commands.end()),
              (std::vector<std::string>{"haproxy -c -f " + fake.host.paths.candidate(), "alive -USR2 4242",
                                        "haproxy -W -D -f " + fake.host.paths.config}));
    EXPECT_EQ(live_files(), before) << "the previous files, and the record that haproxy runs them";
    EXPECT_EQ(fake.running_config(), testing::read_file(fake.host.paths.config));
    EXPECT_THAT(logs.events(), ::testing::Contains(testing::LogEvent{"zelkor_edge_daemon::lb::apply", spdlog::level::warn,
                                                                     "haproxy started again with the previous configuration"}));

    fs::remove(fake.host.paths.loaded());
    fake.reload_ends_master = true;
    auto restored = init_lb(pfctl, fake.host.paths.lkg, fake.host);
    EXPECT_FALSE(restored.error) << *restored.error;
    EXPECT_EQ(restored.restored, web());
    EXPECT_EQ(fake.commands().back(), "haproxy -W -D -f " + fake.host.paths.config);
    EXPECT_EQ(fake.running_config(), testing::read_file(fake.host.paths.config));
    EXPECT_TRUE(fs::exists(fake.host.paths.loaded()));
}

// The copy of a live file is what an unconfirmed configuration is taken back to: one that cannot
// be read fails the deploy before anything is written or run.
TEST_F(LbDeploy, LiveFileThatCannotBeReadStopsTheDeployBeforeAnythingIsTouched) {
    for (const bool pem : {false, true}) {
        SCOPED_TRACE(pem ? "certificate" : "haproxy.cfg");
        fake.already_running();
        ASSERT_TRUE(deploy_lb(pfctl, web(), fake.host));
        // A link the reader refuses, and cannot move aside.
        const std::string live = pem ? cert_file("web") : fake.host.paths.config;
        fs::remove(live);
        fs::create_symlink("/proc/self/mem", live);
        const testing::RefusedRenames refused{live};
        const auto commands = fake.commands().size();
        fake.reload_takes = false;

        auto out = deploy_lb(pfctl, web("web", "Q0VSVDI="), fake.host);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().kind, LbError::Kind::Other);
        EXPECT_THAT(display_lb_error(out.error()), StartsWith("Failed to read " + live + ": "));
        EXPECT_TRUE(fs::is_symlink(live));
        EXPECT_EQ(fake.commands().size(), commands);
        EXPECT_FALSE(fs::exists(fake.host.paths.candidate()));
        EXPECT_EQ(*read_lb_lkg(fake.host.paths.lkg), web());
        fs::remove(live);
        fake.reload_takes = true;
    }
}

TEST_F(LbDeploy, HaproxyCfgIsReadableByItsOwnerOnly) {
    const mode_t umask_before = ::umask(022);
    const auto owner_only = fs::perms::owner_read | fs::perms::owner_write;
    // The candidate becomes the live file, with its mode.
    ASSERT_TRUE(deploy_lb(pfctl, web(), fake.host));
    ASSERT_TRUE(deploy_lb(pfctl, web_on_8081(), fake.host));
    EXPECT_EQ(fs::status(fake.host.paths.config).permissions(), owner_only);
    // The start-up restore writes the live file itself.
    fs::remove(fake.host.paths.config);
    EXPECT_TRUE(init_lb(pfctl, fake.host.paths.lkg, fake.host).restored);
    ::umask(umask_before);
    EXPECT_EQ(fs::status(fake.host.paths.config).permissions(), owner_only);
}

// Links planted in the daemon's own directories send nothing elsewhere: the candidate replaces a
// link at its name, a certificate directory (or base directory) that is a link becomes a real one.
TEST_F(LbDeploy, PlantedLinksAreReplacedNeverFollowed) {
    const std::string victim = dir.write("victim", "keep me", 0644);
    const std::string elsewhere = dir.file("elsewhere");
    fs::create_directory(elsewhere);
    for (const bool link_base : {false, true}) {
        SCOPED_TRACE(link_base ? "base directory" : "certificate directory");
        fs::remove_all(fake.host.paths.cert_base);
        if (link_base) {
            fs::create_directory_symlink(elsewhere, fake.host.paths.cert_base);
        } else {
            fs::create_directory(fake.host.paths.cert_base);
            fs::create_directory_symlink(elsewhere, lb_cert_dir(fake.host.paths.cert_base));
        }
        fs::remove(fake.host.paths.candidate());
        fs::create_symlink(victim, fake.host.paths.candidate());

        auto deployed = deploy_lb(pfctl, web(link_base ? "second" : "first"), fake.host);
        ASSERT_TRUE(deployed) << display_lb_error(deployed.error());
        EXPECT_EQ(testing::read_file(victim), "keep me");
        EXPECT_TRUE(fs::is_empty(elsewhere));
        EXPECT_FALSE(fs::is_symlink(fake.host.paths.cert_base));
        EXPECT_FALSE(fs::is_symlink(lb_cert_dir(fake.host.paths.cert_base)));
        EXPECT_EQ(fs::status(lb_cert_dir(fake.host.paths.cert_base)).permissions(), fs::perms::owner_all);
        EXPECT_EQ(testing::read_file(fake.host.paths.config), render_haproxy_config(web(link_base ? "second" : "first"),
                                                                       fake.host.paths.cert_base));
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(cert_file(link_base ? "second" : "first"))));
    }
}

// ps is refused once, when the deploy looks whether haproxy runs, after the new files went live:
// nothing tells whether the haproxy there is the daemon's, nor whether one runs. The files go
// back, record included, and no haproxy is started, reloaded or stopped; the reply says so.
TEST_F(LbDeploy, PsRefusedOnceTouchesNoHaproxyAndPutsTheFilesBack) {
    const std::string alone =
        "the previous LB files are back, and no haproxy was started, reloaded or stopped: whether one runs is not known";
    int refusals = 0;
    fake.host.runner.run = [&, run = fake.host.runner.run](
                               const utils::CommandSpec& spec) -> tl::expected<std::string, utils::CommandError> {
        if (spec.program == fake.host.probes.ps && refusals > 0) {
            --refusals;
            return tl::unexpected(testing::ps_refused(spec.program));
        }
        return run(spec);
    };
    for (const bool running : {false, true}) {
        SCOPED_TRACE(running ? "haproxy serves the previous files" : "no haproxy");
        if (running) {
            ASSERT_TRUE(deploy_lb(pfctl, web("old"), fake.host));
        }
        const auto before = live_files();
        const std::string ran = fake.running_config();
        const auto sent = fake.commands().size();
        refusals = 1;
        const auto failed = deploy_lb(pfctl, web("new", "TkVX"), fake.host);
        ASSERT_FALSE(failed);
        EXPECT_FALSE(failed.error().left_running);
        EXPECT_EQ(display_lb_error(failed.error()),
                  "haproxy left alone: cannot tell whether the daemon's " + fake.host.paths.haproxy + " on " +
                      fake.host.paths.config + " runs: the process table cannot be read: " +
                      utils::display_command_error(testing::ps_refused(fake.host.probes.ps)) + "; " + alone);
        const auto commands = fake.commands();
        EXPECT_EQ(std::vector<std::string>(commands.begin() + static_cast<long>(sent), commands.end()),
                  std::vector<std::string>{"haproxy -c -f " + fake.host.paths.candidate()});
        EXPECT_EQ(fake.running_config(), ran);
        EXPECT_EQ(live_files(), before);
    }
}

// A listing that leaves out the serving master, whose pid file is gone, makes the deploy start
// haproxy beside it, and that start fails: on its port (its launcher left no master), or cut
// short (which master it left, no pid file tells). The put-back stops only what that start
// created, and the master listed before its launcher ran is none of it: the master that served
// before is reloaded onto the previous files, never stopped.
TEST_F(LbDeploy, PutBackAfterAFailedStartNeverStopsTheMasterThatServedBefore) {
    fake.already_running();
    ASSERT_TRUE(deploy_lb(pfctl, web("old"), fake.host));
    const struct {
        const char* name;
        utils::CommandOutput start_answer;
    } starts[] = {
        {"fails on its port", {"", "[ALERT] (1) : Starting frontend fe: cannot bind socket (Address already in use)", 1}},
        {"cut short", {"", "", -1}},
    };
    for (const auto& start : starts) {
        SCOPED_TRACE(start.name);
        const std::string old_config = fake.running_config();
        const auto before = live_files_but_record();
        fs::remove(fake.host.paths.pid_file);
        fake.tables_without_haproxy = 1;
        fake.start_answer = start.start_answer;
        const auto sent = fake.commands().size();

        const auto failed = deploy_lb(pfctl, web("new", "TkVX"), fake.host);
        ASSERT_FALSE(failed);
        EXPECT_THAT(display_lb_error(failed.error()), StartsWith("Failed to start haproxy: "))
            << display_lb_error(failed.error());
        const auto commands = fake.commands();
        const std::vector<std::string> after(commands.begin() + static_cast<long>(sent), commands.end());
        for (const auto& c : after) EXPECT_THAT(c, ::testing::Not(HasSubstr("-TERM"))) << "the master that served was stopped";
        EXPECT_THAT(after, ::testing::Contains(HasSubstr("-USR2"))) << "onto the previous files";
        EXPECT_EQ(fake.running_config(), old_config);
        EXPECT_EQ(live_files_but_record(), before);
    }
}

TEST_F(LbDeploy, PidFileOfNoHaproxyIsRemovedAndNeverSignalled) {
    for (const char* mark : {"", "other.mark"}) {
        SCOPED_TRACE(mark);
        put(fake.host.paths.pid_file, "4242\n");
        if (*mark != '\0') put(dir.file("alive.mark"), ""), put(dir.file(mark), "");
        auto out = deploy_lb(pfctl, web(), fake.host);
        ASSERT_TRUE(out) << display_lb_error(out.error());
        for (const auto& c : fake.commands()) EXPECT_THAT(c, ::testing::Not(HasSubstr("-USR2"))) << c;
        EXPECT_EQ(fake.commands().back(), "haproxy -W -D -f " + fake.host.paths.config);
        fs::remove(dir.file("other.mark"));
        LbData off;
        off.enabled = false;
        ASSERT_TRUE(deploy_lb(pfctl, off, fake.host));
    }
}

TEST_F(LbDeploy, DisabledStopsHaproxyEmptiesTheAnchorAndKeepsTheConfigFile) {
    ASSERT_TRUE(deploy_lb(pfctl, web(), fake.host));
    const std::string config = testing::read_file(fake.host.paths.config);
    pfctl.clear();

    LbData off;
    off.enabled = false;
    auto out = deploy_lb(pfctl, off, fake.host);
    ASSERT_TRUE(out) << display_lb_error(out.error());
    EXPECT_EQ(*out, "Deploy LB done");
    EXPECT_EQ(fake.commands().back(), "alive -TERM 4242");
    EXPECT_FALSE(fs::exists(fake.host.paths.pid_file));
    ASSERT_GE(pfctl.calls().size(), 2u);
    EXPECT_EQ(pfctl.calls()[0], (RecordingPfctl::Call{"check_anchor", "lb", fake.host.paths.anchor_temp}));
    EXPECT_EQ(testing::read_file(fake.host.paths.config), config);
    EXPECT_FALSE(fs::exists(cert_file("web")));
    EXPECT_EQ(*read_lb_lkg(fake.host.paths.lkg), off);

    // Nothing runs any more: a second disable has nothing to stop.
    const auto n = fake.commands().size();
    ASSERT_TRUE(deploy_lb(pfctl, off, fake.host));
    EXPECT_EQ(fake.commands().size(), n);
}

TEST_F(LbDeploy, LaterStepFailuresKeepThePreviousLkg) {
    ASSERT_TRUE(deploy_lb(pfctl, web("a"), fake.host));
    pfctl.fail("load_anchor");
    auto out = deploy_lb(pfctl, web("b"), fake.host);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, LbError::Kind::Other);
    EXPECT_THAT(display_lb_error(out.error()), StartsWith("Failed to load lb anchor: "));
    EXPECT_EQ(*read_lb_lkg(fake.host.paths.lkg), web("a"));
}

// pf refuses the anchor of a configuration haproxy has taken: haproxy runs what ran before. A
// running one is reloaded on the previous files, which are all back (the old certificate
// included); one this deploy started is stopped, and its files go.
TEST_F(LbDeploy, RefusedAnchorTakesHaproxyBackToWhatRanBefore) {
    ASSERT_TRUE(deploy_lb(pfctl, web("a"), fake.host));
    const auto before = live_files();
    const std::string running = fake.running_config();
    pfctl.fail("check_anchor");
    auto out = deploy_lb(pfctl, web("b"), fake.host);
    ASSERT_FALSE(out);
    EXPECT_THAT(display_lb_error(out.error()), StartsWith("lb anchor rules syntax check failed: "));
    auto after = live_files();
    after.erase(fake.host.paths.anchor_temp);
    EXPECT_EQ(after, before);
    EXPECT_EQ(fake.running_config(), running);
    const auto commands = fake.commands();
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "alive -USR2 4242"), 2) << "the new files, then the previous";

    testing::TempDir fresh_dir;
    DeployHaproxy fresh(fresh_dir);
    auto first = deploy_lb(pfctl, web("b"), fresh.host);
    ASSERT_FALSE(first);
    EXPECT_EQ(fresh.commands().back(), "alive -TERM 4242");
    EXPECT_FALSE(fs::exists(fresh.host.paths.config));
    EXPECT_FALSE(fs::exists(fresh.host.paths.lkg));
}

// haproxy took the new files but the record of them cannot be written (a directory that cannot be
// moved aside stands in its place): the deploy fails, and haproxy is reloaded back onto the previous files before pf routes
// to the new ones.
TEST_F(LbDeploy, RecordThatCannotBeSavedTakesHaproxyBack) {
    ASSERT_TRUE(deploy_lb(pfctl, web("a"), fake.host));
    fs::remove(fake.host.paths.loaded());
    fs::create_directories(fake.host.paths.loaded() + "/held");
    const testing::RefusedRenames refused{fake.host.paths.loaded()};
    const auto before = live_files();
    const std::string running = fake.running_config();
    pfctl.clear();

    auto out = deploy_lb(pfctl, web("b"), fake.host);

    ASSERT_FALSE(out);
    EXPECT_THAT(display_lb_error(out.error()),
                StartsWith("Failed to record the LB configuration haproxy runs: rename " + fake.host.paths.loaded() +
                           ".tmp -> " + fake.host.paths.loaded() + ": "));
    auto after = live_files();
    after.erase(fake.host.paths.loaded() + ".tmp");
    EXPECT_EQ(after, before);
    EXPECT_EQ(fake.running_config(), running);
    EXPECT_TRUE(pfctl.calls().empty()) << "the anchor keeps the previous rules";
    EXPECT_EQ(*read_lb_lkg(fake.host.paths.lkg), web("a"));
}

// What cannot be kept once pf took the anchor (here the LKG cannot be saved) takes haproxy and
// the anchor back to what ran before, which is what a restart would run.
TEST_F(LbDeploy, LkgThatCannotBeSavedTakesHaproxyAndTheAnchorBack) {
    ASSERT_TRUE(deploy_lb(pfctl, web("a"), fake.host));
    const auto before = live_files();
    const std::string running = fake.running_config();
    fs::create_directories(fake.host.paths.lkg + ".tmp/held");
    testing::RefusedRenames refused{fake.host.paths.lkg + ".tmp"};
    pfctl.clear();
    auto out = deploy_lb(pfctl, web("b"), fake.host);
    fs::remove_all(fake.host.paths.lkg + ".tmp");
    ASSERT_FALSE(out);
    auto after = live_files();
    EXPECT_EQ(pfctl.loaded("lb"), render_lb_anchor_rules(web("a")));
    after.erase(fake.host.paths.anchor_temp);
    EXPECT_EQ(after, before);
    EXPECT_EQ(fake.running_config(), running);
    std::size_t loads = 0;
    for (const auto& c : pfctl.calls()) loads += c.front() == "load_anchor" ? 1 : 0;
    EXPECT_EQ(loads, 2u) << "the new rules, then the previous";
}

// The same when the put-back cannot write haproxy.cfg anew (a directory that cannot be moved
// aside stands where its temporary goes): the kept copy goes back by a rename. Without it either, haproxy is not
// reloaded on files that are not the previous ones, pf keeps routing to what it serves, and the
// error says so, in its text and to the caller. The next deploy, told what runs, puts that back
// rather than the LKG's.
TEST_F(LbDeploy, PutBackRenamesTheKeptCopyOrSaysWhatRuns) {
    const struct Case {
        const char* name;
        bool kept_copy_lost;
    } cases[] = {{"kept copy", false}, {"nothing to put back", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir case_dir;
        DeployHaproxy lb(case_dir);
        ASSERT_TRUE(deploy_lb(pfctl, web("a"), lb.host));
        const std::string previous = lb.running_config();
        const std::string cfg = lb.host.paths.config;
        fs::create_directories(lb.host.paths.lkg + ".tmp/held");
        testing::RefusedRenames refused{lb.host.paths.lkg + ".tmp"};
        lb.at_next_reload = [&] {
            fs::create_directory(cfg + ".tmp");
            refused.refuse(cfg + ".tmp");
            if (c.kept_copy_lost) fs::remove(cfg + ".prev");
        };
        pfctl.clear();
        testing::LogCapture logs;
        LbData next = web("b");
        next.virtual_servers[0] = server("vs1", "127.0.0.21", ProfileType::Http, "p1", {"8081"});

        auto out = deploy_lb(pfctl, next, lb.host);

        ASSERT_FALSE(out);
        const std::string reply = display_lb_error(out.error());
        const std::string runs = "; the previous LB files cannot be put back: haproxy is left on the files of this deploy";
        EXPECT_EQ(reply.ends_with(runs), c.kept_copy_lost) << reply;
        EXPECT_EQ(out.error().left_running, c.kept_copy_lost);
        EXPECT_EQ(lb.running_config() == previous, !c.kept_copy_lost);
        EXPECT_EQ(testing::read_file(cfg) == previous, !c.kept_copy_lost);
        EXPECT_EQ(pfctl.loaded("lb"), render_lb_anchor_rules(c.kept_copy_lost ? next : web("a")));
        const auto said = logs.texts();
        EXPECT_EQ(std::count(said.begin(), said.end(), "haproxy reloaded with the previous configuration"),
                  c.kept_copy_lost ? 0 : 1);
        EXPECT_FALSE(fs::exists(cfg + ".prev"));
        if (!c.kept_copy_lost) continue;

        const std::string running = lb.running_config();
        LbData third = next;
        third.virtual_servers[0].ports = {"8082"};
        auto again = deploy_lb(pfctl, third, lb.host, &next);
        ASSERT_FALSE(again);
        EXPECT_FALSE(again.error().left_running);
        EXPECT_EQ(lb.running_config(), running);
        EXPECT_EQ(pfctl.loaded("lb"), render_lb_anchor_rules(next));
    }
}

// What the daemon cannot use at one of the LB's records (a directory, a fifo, a link, text that
// is not UTF-8) blocks nothing: the start goes on, and the deploy after it works and leaves
// nothing of the kind at that path.
TEST_F(LbDeploy, DamagedRecordsBlockNothing) {
    const auto& p = fake.host.paths;
    for (const std::string& path : {p.config, p.config + ".prev", p.loaded(), p.lkg}) {
        for (const auto& c : testing::unreadable_files("{\"enabled\": true, \"caf\xe9\": 1}\n")) {
            SCOPED_TRACE(path + ", " + c.kind);
            ASSERT_TRUE(deploy_lb(pfctl, web("a"), fake.host));
            c.make(path);
            (void)init_lb(pfctl, p.lkg, fake.host);
            const auto next = deploy_lb(pfctl, web("b"), fake.host);
            ASSERT_TRUE(next) << display_lb_error(next.error());
            const auto left = fs::symlink_status(path);
            EXPECT_TRUE(!fs::exists(left) || fs::is_regular_file(left));
            EXPECT_EQ(*read_lb_lkg(p.lkg), web("b"));
            EXPECT_FALSE(init_lb(pfctl, p.lkg, fake.host).error);
        }
    }
}

// An LKG the start cannot use (a directory, a fifo, a link, text that is not UTF-8) is moved aside,
// and the restore failed with a reason naming it and where it went. Nothing tells what the haproxy
// that serves runs, so it is left as it runs: neither signalled nor stopped as one of a first
// deploy cut short would be, and the anchor is not touched. The next deploy works.
TEST_F(LbDeploy, InitWithAnLkgMovedAsideLeavesTheServingHaproxy) {
    const std::string lkg = fake.host.paths.lkg;
    for (const auto& c : testing::unreadable_files("{\"enabled\": true, \"caf\xe9\": 1}\n")) {
        SCOPED_TRACE(c.kind);
        ASSERT_TRUE(deploy_lb(pfctl, web("a"), fake.host));
        testing::clear_moved_aside(lkg);
        c.make(lkg);
        const auto sent = fake.commands().size();
        pfctl.clear();
        const auto outcome = init_lb(pfctl, lkg, fake.host);
        const auto aside = testing::moved_aside(lkg);
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(outcome.error, testing::lkg_moved_aside_text(lkg, aside[0], c.reason));
        EXPECT_FALSE(outcome.restored);
        EXPECT_EQ(fake.commands().size(), sent) << fake.commands().back();
        EXPECT_TRUE(pfctl.calls().empty());
        EXPECT_EQ(testing::read_file(fake.host.paths.pid_file), "4242\n");
        ASSERT_TRUE(deploy_lb(pfctl, web("b"), fake.host));
        EXPECT_EQ(*read_lb_lkg(lkg), web("b"));
    }
}

TEST_F(LbDeploy, UdpPoolsOfThePreviousConfigurationAreTornDownAfterTheAnchor) {
    const LbData udp = udp_testing::udp_service("dns", {member("192.0.2.20", 53)});
    ASSERT_TRUE(save_lb_lkg(udp, fake.host.paths.lkg));
    pfctl.fail("dump_states");
    auto failed = deploy_lb(pfctl, web(), fake.host);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, LbError::Kind::Pf);
    EXPECT_THAT(display_lb_error(failed.error()), HasSubstr("dump_states refused"));
    EXPECT_EQ(*read_lb_lkg(fake.host.paths.lkg), udp);
    // The deploy is not kept: pf routes to the UDP service again.
    EXPECT_EQ(pfctl.loaded("lb"), render_lb_anchor_rules(udp));

    pfctl.heal("dump_states");
    pfctl.clear();
    ASSERT_TRUE(deploy_lb(pfctl, web(), fake.host));
    std::vector<std::string> ops;
    for (const auto& c : pfctl.calls()) ops.push_back(c.front());
    ASSERT_GE(ops.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(ops.begin(), ops.begin() + 3),
              (std::vector<std::string>{"check_anchor", "load_anchor", "kill_table"}));
    EXPECT_EQ(*read_lb_lkg(fake.host.paths.lkg), web());
}

TEST_F(LbDeploy, UnusableLkgSkipsOnlyTheUdpTeardown) {
    put(fake.host.paths.lkg, "{not json");
    testing::LogCapture logs;
    ASSERT_TRUE(deploy_lb(pfctl, web(), fake.host));
    bool warned = false;
    for (const auto& e : logs.events()) {
        warned |= e.text.starts_with("LB LKG is unusable, skipping UDP teardown: Failed to parse " + fake.host.paths.lkg);
    }
    EXPECT_TRUE(warned);
    EXPECT_EQ(*read_lb_lkg(fake.host.paths.lkg), web());
}

TEST_F(LbDeploy, MinActiveMembersWarningCountsEnabledMembersOfPoolsWithMembers) {
    std::vector<Pool> pools{pool("short", {member("10.0.0.1", 80), member("10.0.0.2", 80, AdminState::Disabled)}),
                            pool("empty", {}), pool("fine", {member("10.0.0.3", 80)})};
    pools[0].min_active_members = 2;
    pools[1].min_active_members = 2;
    testing::LogCapture logs;
    warn_min_active_members(pools);
    std::vector<std::string> texts;
    for (const auto& e : logs.events()) texts.push_back(e.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"LB pool 'short': min_active_members 2 exceeds the enabled member "
                                               "count, pool will be reported DOWN"}));
}

// A deploy cut short, or one that found the disk read-only, leaves kept copies of the live files
// beside them. A start restores from the LKG and removes every one, old private keys included;
// the other files of those directories stay.
TEST_F(LbDeploy, InitRemovesTheKeptCopiesOfAnInterruptedDeploy) {
    ASSERT_TRUE(deploy_lb(pfctl, web(), fake.host));
    const std::string base = fake.host.paths.cert_base;
    put(base + "/notes.prev", "the operator's\n");
    auto expected = live_files();
    expected.erase(fake.host.paths.anchor_temp);
    for (const auto& kept : {fake.host.paths.config + ".prev", cert_file("web") + ".prev", cert_file("gone") + ".prev",
                             base + "/crt-list-vs1.txt.prev"}) {
        put(kept, kKey);
    }

    EXPECT_EQ(init_lb(pfctl, fake.host.paths.lkg, fake.host).restored, web());

    auto after = live_files();
    after.erase(fake.host.paths.anchor_temp);
    EXPECT_EQ(after, expected);
}

// A directory under a kept name is no copy of a deploy's, and nothing removes it: a start moves it
// aside once, and the next start finds nothing there.
TEST_F(LbDeploy, InitMovesAsideADirectoryAtAKeptName) {
    ASSERT_TRUE(deploy_lb(pfctl, web(), fake.host));
    const std::string kept[] = {fake.host.paths.config + ".prev", cert_file("web") + ".prev"};
    for (const auto& k : kept) fs::create_directories(k + "/inside");
    for (const int start : {1, 2}) {
        SCOPED_TRACE(start);
        testing::LogCapture logs;
        EXPECT_EQ(init_lb(pfctl, fake.host.paths.lkg, fake.host).restored, web());
        for (const auto& k : kept) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(k))) << k;
            const auto aside = testing::moved_aside(k);
            ASSERT_EQ(aside.size(), 1u) << k;
            EXPECT_TRUE(fs::is_directory(aside[0] + "/inside"));
        }
        for (const auto& line : logs.texts()) EXPECT_EQ(line.find("Failed to remove"), std::string::npos) << line;
    }
}

// An LKG whose configuration haproxy's own check refuses is damage: it is moved aside with
// haproxy's words, and the haproxy that serves is neither reloaded nor stopped, nor the anchor loaded.
TEST_F(LbDeploy, InitMovesAsideAnLkgHaproxyRefusesAndLeavesTheServingHaproxy) {
    const std::string lkg = fake.host.paths.lkg;
    ASSERT_TRUE(save_lb_lkg(web(), lkg));
    ASSERT_FALSE(init_lb(pfctl, lkg, fake.host).error);
    fs::remove(fake.host.paths.loaded());  // nothing says what it runs: the start would reload it
    fake.check_answer = utils::CommandOutput{"", "[ALERT] config : parsing error\n", 1};
    pfctl.clear();
    const auto sent = fake.commands().size();
    const auto refused = init_lb(pfctl, lkg, fake.host);
    const auto aside = testing::moved_aside(lkg);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(refused.error, testing::lkg_moved_aside_text(lkg, aside[0],
                                                           "refused by " + fake.host.paths.haproxy + " -c -f " +
                                                               fake.host.paths.config +
                                                               " (code 1): [ALERT] config : parsing error"));
    EXPECT_FALSE(refused.restored);
    const auto commands = fake.commands();
    EXPECT_EQ(std::vector<std::string>(commands.begin() + static_cast<long>(sent), commands.end()),
              std::vector<std::string>{"haproxy -c -f " + fake.host.paths.config});
    EXPECT_TRUE(pfctl.calls().empty());
}

TEST_F(LbDeploy, InitRestoresFromTheLkg) {
    const std::string lkg = fake.host.paths.lkg;
    // No haproxy: an error only when there is an LKG to restore.
    fs::remove(fake.host.paths.haproxy);
    EXPECT_FALSE(init_lb(pfctl, lkg, fake.host).error);
    put(lkg, "{}");
    EXPECT_EQ(init_lb(pfctl, lkg, fake.host).error, "haproxy not available");
    fake.host.paths.haproxy = dir.write("haproxy", "#!/bin/sh\n", 0755);

    put(lkg, "[");
    auto unusable = init_lb(pfctl, lkg, fake.host);
    EXPECT_THAT(unusable.error.value_or(""), StartsWith("LB LKG is present but unusable: Failed to parse " + lkg));
    EXPECT_FALSE(unusable.restored);

    ASSERT_TRUE(save_lb_lkg(web(), lkg));
    auto started = init_lb(pfctl, lkg, fake.host);
    EXPECT_FALSE(started.error);
    EXPECT_EQ(started.restored, web());
    // haproxy checks the files of the LKG before it is started on them.
    EXPECT_EQ(fake.commands(), (std::vector<std::string>{"haproxy -c -f " + fake.host.paths.config,
                                                         "haproxy -W -D -f " + fake.host.paths.config}));
    EXPECT_EQ(testing::read_file(fake.host.paths.config), render_haproxy_config(web(), fake.host.paths.cert_base));

    // A haproxy that outlived the daemon and runs the LKG, as its record says, is left alone; the
    // files and anchor are written again.
    fs::remove(fake.host.paths.config);
    pfctl.clear();
    auto survived = init_lb(pfctl, lkg, fake.host);
    EXPECT_EQ(survived.restored, web());
    EXPECT_EQ(fake.commands().size(), 2u);
    EXPECT_TRUE(fs::exists(fake.host.paths.config));
    EXPECT_EQ(pfctl.calls().size(), 2u);

    // One that runs something else (a deploy cut short after its reload), or about which no
    // record says anything (cut short between the signal and the record), is reloaded with the
    // LKG, and recorded as running it.
    for (const char* record : {"another configuration\n", ""}) {
        SCOPED_TRACE(record);
        if (*record) {
            put(fake.host.paths.loaded(), record);
        } else {
            fs::remove(fake.host.paths.loaded());
        }
        const auto sent = fake.commands().size();
        auto reloaded = init_lb(pfctl, lkg, fake.host);
        EXPECT_FALSE(reloaded.error);
        EXPECT_EQ(reloaded.restored, web());
        const auto commands = fake.commands();
        EXPECT_EQ(std::vector<std::string>(commands.begin() + static_cast<long>(sent), commands.end()),
                  (std::vector<std::string>{"haproxy -c -f " + fake.host.paths.config, "alive -USR2 4242"}));
        EXPECT_EQ(fake.running_config(), render_haproxy_config(web(), fake.host.paths.cert_base));
        EXPECT_EQ(init_lb(pfctl, lkg, fake.host).error, std::nullopt);
        EXPECT_EQ(fake.commands().size(), sent + 2) << "the record names the LKG now";
    }

    // A haproxy that does not take the LKG: the start-up cannot converge, and says why.
    put(fake.host.paths.loaded(), "another configuration\n");
    fake.reload_takes = false;
    fake.expect_unconfirmed();
    auto unconverged = init_lb(pfctl, lkg, fake.host);
    EXPECT_THAT(unconverged.error.value_or(""),
                StartsWith("Failed to restore LB configuration: haproxy did not answer on " + fake.host.paths.socket));
    EXPECT_FALSE(unconverged.restored);
    EXPECT_FALSE(fs::exists(fake.host.paths.loaded()));
    fake.reload_takes = true;

    // No LKG while a haproxy runs (a first deploy cut short): it is stopped and the anchor emptied.
    fs::remove(lkg);
    pfctl.clear();
    auto first = init_lb(pfctl, lkg, fake.host);
    EXPECT_FALSE(first.error);
    EXPECT_FALSE(first.restored);
    EXPECT_EQ(fake.commands().back(), "alive -TERM 4242");
    ASSERT_EQ(pfctl.calls().size(), 2u);
    EXPECT_FALSE(fs::exists(fake.host.paths.pid_file));
    fake.already_running();

    LbData off;
    off.enabled = false;
    ASSERT_TRUE(save_lb_lkg(off, lkg));
    auto stopped = init_lb(pfctl, lkg, fake.host);
    EXPECT_FALSE(stopped.error);
    EXPECT_FALSE(stopped.restored);
    EXPECT_EQ(fake.commands().back(), "alive -TERM 4242");
}

// The record names the files haproxy read, not the request they came from: a surviving haproxy
// started by a daemon that rendered the same LKG otherwise (here: its certificates elsewhere, so
// another haproxy.cfg) is reloaded from the files this start wrote, and recorded as running them.
TEST_F(LbDeploy, SurvivingHaproxyOnAnotherRenderingOfTheLkgIsReloadedAtStart) {
    LbData tls = web();
    tls.virtual_servers[0].ssl = SslConfig{};
    tls.virtual_servers[0].ssl->default_certificate = "web";
    const std::string cert_base = fake.host.paths.cert_base;
    fake.host.paths.cert_base = dir.file("lb-earlier");
    ASSERT_TRUE(deploy_lb(pfctl, tls, fake.host));
    const std::string earlier = testing::read_file(fake.host.paths.config);
    ASSERT_EQ(fake.running_config(), earlier);

    fake.host.paths.cert_base = cert_base;
    const auto sent = fake.commands().size();
    auto restored = init_lb(pfctl, fake.host.paths.lkg, fake.host);
    EXPECT_FALSE(restored.error);
    EXPECT_EQ(restored.restored, tls);
    const std::string now = testing::read_file(fake.host.paths.config);
    ASSERT_NE(now, earlier);
    EXPECT_EQ(fake.running_config(), now);
    const auto commands = fake.commands();
    EXPECT_EQ(std::vector<std::string>(commands.begin() + static_cast<long>(sent), commands.end()),
              (std::vector<std::string>{"haproxy -c -f " + fake.host.paths.config, "alive -USR2 4242"}));

    // Recorded as running them: the next start leaves it alone.
    EXPECT_FALSE(init_lb(pfctl, fake.host.paths.lkg, fake.host).error);
    EXPECT_EQ(fake.commands().size(), sent + 2);
}

}  // namespace
}  // namespace zelkor::lb
