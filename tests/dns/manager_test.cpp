// The DNS forwarder manager against Debian's real dnsmasq, run in a scratch directory on a free
// loopback port; pf is a mock.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../pf/fakes.hpp"
#include "../support/moved_aside.hpp"
#include "../support/process_table.hpp"
#include "../support/refused_rename_hook.hpp"
#include "../support/unreadable_file.hpp"
#include "dnsmasq.hpp"

#include "dns/config_text.hpp"
#include "dns/manager.hpp"
#include "dns/status.hpp"
#include "service/pid.hpp"

namespace zelkor::dns {
namespace {

using ::testing::_;
using ::testing::NiceMock;
using ::testing::Return;
using zelkor::testing::LogCapture;
using zelkor::testing::MockPfctlOps;
using zelkor::testing::TempDir;

bool contains(const std::vector<std::string>& lines, const std::string& text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

std::optional<std::string> slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The process has ended: gone, or a zombie its parent has not reaped yet.
bool ended(std::int32_t pid) {
    const auto stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    return !stat || stat->find(") Z ") != std::string::npos;
}

class DnsManager : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0 || ::access(testing::kDnsmasq.c_str(), X_OK) != 0) {
            GTEST_SKIP() << "needs root and Debian's dnsmasq";
        }
        settings.port = testing::free_dnsmasq_port();
    }
    void TearDown() override { (void)stop_dnsmasq(paths); }

    std::optional<std::int32_t> running() { return service::find_running_pid(paths.pid_file, paths.program, {}, utils::system_command_runner()); }

    TempDir dir;
    DnsPaths paths = testing::scratch_dns_paths(dir);
    config::DnsSettings settings{"lan0", 0, 321};
    NiceMock<MockPfctlOps> pf;
    LogCapture logs;
    DnsData data{{"192.0.2.1"}, {{"corp.example", {"192.0.2.53"}}}, std::nullopt};
};

TEST_F(DnsManager, DeployStartsThenHupsOnUnchangedTextAndRestartsOnChange) {
    EXPECT_CALL(pf, check_anchor("dns", paths.anchor_tmp)).Times(3);
    EXPECT_CALL(pf, load_anchor("dns", paths.anchor_tmp)).Times(3);

    ASSERT_EQ(deploy_dns(pf, settings, data, paths), "Deploy DNS done");
    auto first = running();
    ASSERT_TRUE(first);
    EXPECT_EQ(slurp(paths.config), render_dnsmasq_config(settings, data, paths.pid_file));
    EXPECT_FALSE(slurp(paths.candidate()));
    // The forwarder answers on loopback with the configured cache.
    auto status = get_dns_status(settings, paths);
    ASSERT_TRUE(status) << display_dns_error(status.error());
    EXPECT_EQ(status->cache_size, 321u);

    ASSERT_EQ(deploy_dns(pf, settings, data, paths), "Deploy DNS done");
    EXPECT_EQ(running(), first) << "an unchanged text keeps the process";
    EXPECT_TRUE(contains(testing::texts(logs), "dnsmasq cache flushed via SIGHUP (config unchanged)"));
    EXPECT_FALSE(slurp(paths.candidate()));

    data.log_level = LogLevel::Debug;
    ASSERT_EQ(deploy_dns(pf, settings, data, paths), "Deploy DNS done");
    auto second = running();
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
    EXPECT_TRUE(ended(*first)) << "the old dnsmasq was waited for";
    EXPECT_THAT(*slurp(paths.config), ::testing::HasSubstr("log-queries\n"));
}

// The new dnsmasq was started, and then the process table could tell neither which process it is
// nor stop it: the previous configuration goes back on disk, and no dnsmasq is started beside one
// that may run. The reply says so.
TEST_F(DnsManager, StartThatCannotBeToldStartsNoPreviousDnsmasqBesideIt) {
    ASSERT_EQ(deploy_dns(pf, settings, data, paths), "Deploy DNS done");
    const auto previous = slurp(paths.config);
    // The deploy's first two looks find and stop the running dnsmasq. The count is the runner's own:
    // the fixture's tear-down runs it after this body.
    auto looks = std::make_shared<int>(0);
    paths.runner.run = [looks](const utils::CommandSpec& spec) -> tl::expected<std::string, utils::CommandError> {
        if (spec.program == service::kPsPath && ++*looks > 2) return tl::unexpected(testing::ps_refused(spec.program));
        return utils::run_command(spec);
    };
    data.log_level = LogLevel::Debug;
    const auto failed = deploy_dns(pf, settings, data, paths);
    ASSERT_FALSE(failed);
    const std::string unknown = "cannot tell whether the daemon's " + paths.program + " on " + paths.config +
                                " runs: the process table cannot be read: " +
                                utils::display_command_error(testing::ps_refused(service::kPsPath));
    EXPECT_EQ(display_dns_error(failed.error()),
              "Failed to start dnsmasq: " + unknown + "; Failed to stop dnsmasq: " + unknown +
                  "; the previous dnsmasq config is back, and no dnsmasq was started beside one that may run");
    EXPECT_EQ(slurp(paths.config), previous);
    // The listings: the deploy's look and its stop, the one before the launcher, the start's and
    // the put-back's.
    EXPECT_EQ(*looks, 5) << "nothing looked again to start the previous one";
    EXPECT_FALSE(contains(testing::texts(logs), "dnsmasq restarted on the previous config"));
    paths.runner = utils::system_command_runner();
    EXPECT_TRUE(running()) << "the new one runs on, unrecorded";
}

TEST_F(DnsManager, MissingProgramChangesNothing) {
    paths.program = dir.file("no-dnsmasq");
    data.default_upstream = {"127.0.0.1"};
    EXPECT_CALL(pf, load_anchor(_, _)).Times(0);
    auto r = deploy_dns(pf, settings, data, paths);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, DnsError::Kind::DnsmasqNotAvailable);
    EXPECT_FALSE(slurp(paths.config));
    EXPECT_FALSE(slurp(paths.candidate()));
}

TEST_F(DnsManager, RefusedTextsNeverReachTheFile) {
    ASSERT_EQ(deploy_dns(pf, settings, data, paths), "Deploy DNS done");
    const auto pid = running();
    const auto lkg = slurp(paths.config);
    const std::string long_line = "192.0.2.53 #" + std::string(1005, 'a') + "host-record=evil.example,6.6.6.6";

    struct Case {
        DnsData data;
        config::DnsSettings settings;
        std::string error_start;
    };
    const Case cases[] = {
        {{{"127.0.0.53"}, {}, {}}, settings, "Upstream 127.0.0.53 points at the forwarder itself"},
        {{{}, {{"corp.example/evil.example", {"192.0.2.9"}}}, {}}, settings, "zones[0].zone: 'corp.example/evil.example'"},
        {data, config::DnsSettings{"lan 0", settings.port, 1}, "Invalid interface name: lan 0"},
        // dnsmasq would read the tail of this line as a directive of its own, and its check passes.
        {{{long_line}, {}, {}}, settings, "default_upstream[0]: upstream '192.0.2.53 #aaa"},
        {{{}, {{"corp.example", {long_line}}}, {}}, settings, "zones[0].upstream[0]: upstream '192.0.2.53 #aaa"},
        {{{"not an address"}, {}, {}}, settings, "default_upstream[0]: upstream 'not an address' is not"},
        // dnsmasq's own check refuses what ours lets through: a label longer than 63 bytes.
        {{{}, {{std::string(70, 'a') + ".example", {"192.0.2.9"}}}, {}}, settings,
         "dnsmasq config syntax check failed: "},
        // ... and a scope that names no interface of the host.
        {{{"fe80::1%zknone0"}, {}, {}}, settings, "dnsmasq config syntax check failed: "},
        {{{"127.0.0.1@lo"}, {}, {}}, settings, "Upstream 127.0.0.1@lo points at the forwarder itself"},
    };
    for (const auto& c : cases) {
        auto r = deploy_dns(pf, c.settings, c.data, paths);
        ASSERT_FALSE(r) << c.error_start;
        EXPECT_EQ(r.error().kind, DnsError::Kind::Deploy);
        EXPECT_TRUE(display_dns_error(r.error()).starts_with(c.error_start)) << display_dns_error(r.error()) << "\nwanted: " << c.error_start;
        EXPECT_EQ(slurp(paths.config), lkg);
        EXPECT_FALSE(slurp(paths.candidate())) << "candidate removed";
        EXPECT_EQ(running(), pid) << "the running forwarder is kept";
    }
}

// The forms of dnsmasq's own that name a server by its address with a port, an interface, a
// source or an IPv6 scope, and the empty zone for names without a dot: the forwarder runs on them
// and answers.
TEST_F(DnsManager, UpstreamsWithPortInterfaceSourceOrScopeRun) {
    data.default_upstream = {"192.0.2.1#5353", "192.0.2.2@lo", "192.0.2.3@127.0.0.1", "192.0.2.4@127.0.0.1#0",
                             "192.0.2.5#53@lo@127.0.0.1#0", "fe80::1%lo", "fe80::2%lo#53@lo"};
    data.zones = {{"corp.example", {"192.0.2.6@lo", "2001:db8::1@::1#0"}}, {"", {"192.0.2.7#5353"}}};
    ASSERT_EQ(deploy_dns(pf, settings, data, paths), "Deploy DNS done");
    EXPECT_TRUE(running());
    EXPECT_THAT(*slurp(paths.config), ::testing::HasSubstr("server=192.0.2.5#53@lo@127.0.0.1#0\nserver=fe80::1%lo\n"));
    EXPECT_THAT(*slurp(paths.config),
                ::testing::HasSubstr("server=/corp.example/2001:db8::1@::1#0\nserver=//192.0.2.7#5353\n"));
    auto status = get_dns_status(settings, paths);
    EXPECT_TRUE(status) << display_dns_error(status.error());
}

// A socket on the forwarder's port makes dnsmasq fail to start.
class PortHolder {
public:
    explicit PortHolder(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    ~PortHolder() { ::close(fd_); }

private:
    int fd_;
};

TEST_F(DnsManager, FailedStartOfTheFirstConfigRemovesIt) {
    PortHolder busy(settings.port);
    auto r = deploy_dns(pf, settings, data, paths);
    ASSERT_FALSE(r);
    EXPECT_TRUE(display_dns_error(r.error()).starts_with("Failed to start dnsmasq: "));
    EXPECT_FALSE(slurp(paths.config));
    EXPECT_TRUE(contains(testing::texts(logs), "No previous dnsmasq config to restore, LKG removed"));
}

TEST_F(DnsManager, FailedStartRestoresAndRestartsThePreviousConfig) {
    ASSERT_EQ(deploy_dns(pf, settings, data, paths), "Deploy DNS done");
    const auto lkg = slurp(paths.config);

    // The next config listens on a port somebody holds; the previous one comes back.
    auto moved = settings;
    moved.port = testing::free_dnsmasq_port();
    PortHolder busy(moved.port);
    EXPECT_CALL(pf, load_anchor(_, _)).Times(0);
    auto r = deploy_dns(pf, moved, data, paths);
    ASSERT_FALSE(r);
    EXPECT_TRUE(display_dns_error(r.error()).starts_with("Failed to start dnsmasq: "));
    EXPECT_EQ(slurp(paths.config), lkg);
    EXPECT_TRUE(running());
    EXPECT_TRUE(contains(testing::texts(logs), "dnsmasq restarted on the previous config"));
    EXPECT_TRUE(get_dns_status(settings, paths));
}

// The file the forwarder serves is damaged (a directory, a fifo, a link, text that is not UTF-8)
// and moved aside by the next deploy, whose forwarder then fails to start: no previous file can
// come back, so the error says the previous files were lost and that no dnsmasq runs, never that
// one was restarted on them. The next deploy works.
TEST_F(DnsManager, FailedStartWithThePreviousConfigLostSaysSoAndWhatRuns) {
    ASSERT_EQ(deploy_dns(pf, settings, data, paths), "Deploy DNS done");
    auto moved = settings;
    moved.port = testing::free_dnsmasq_port();
    for (const auto& c : testing::unreadable_files("no-resolv\nserver=/caf\xe9/192.0.2.1\n")) {
        SCOPED_TRACE(c.kind);
        ASSERT_TRUE(running());
        testing::clear_moved_aside(paths.config);
        c.make(paths.config);
        LogCapture case_logs;
        EXPECT_CALL(pf, load_anchor(_, _)).Times(0);
        {
            PortHolder busy(moved.port);
            const auto failed = deploy_dns(pf, moved, data, paths);
            ASSERT_FALSE(failed);
            const std::string text = display_dns_error(failed.error());
            EXPECT_TRUE(text.starts_with("Failed to start dnsmasq: ")) << text;
            EXPECT_TRUE(text.ends_with("; the previous DNS files were lost: dnsmasq is not running")) << text;
        }
        ::testing::Mock::VerifyAndClearExpectations(&pf);
        EXPECT_EQ(testing::moved_aside(paths.config).size(), 1u);
        EXPECT_FALSE(running());
        EXPECT_FALSE(contains(testing::texts(case_logs), "dnsmasq restarted on the previous config"));
        EXPECT_EQ(deploy_dns(pf, settings, data, paths), "Deploy DNS done");
    }
}

// A forwarder the daemon did not start serves the daemon's file, its pid file is gone, and one
// listing leaves it out: the deploy believes none runs, and its start fails on the port that
// forwarder holds. The put-back leaves that forwarder alone (it still runs the previous file,
// which comes back) and never stops it.
TEST_F(DnsManager, PutBackAfterAFailedStartNeverStopsAForwarderThatServedBefore) {
    ASSERT_EQ(deploy_dns(pf, settings, data, paths), "Deploy DNS done");
    const auto lkg = slurp(paths.config);
    ASSERT_TRUE(stop_dnsmasq(paths));
    ASSERT_TRUE(utils::run_command({paths.program, {"-C", paths.config}}));
    const auto serving = running();
    ASSERT_TRUE(serving);
    std::filesystem::remove(paths.pid_file);
    // The deploy's first look leaves it out. The runner outlives this body (the fixture's tear-down
    // stops dnsmasq through it): what it holds is its own.
    auto hide = std::make_shared<bool>(true);
    const std::string hidden = std::to_string(*serving);
    paths.runner.run = [hide, hidden](const utils::CommandSpec& spec) -> tl::expected<std::string, utils::CommandError> {
        if (spec.program != service::kPsPath) return utils::run_command(spec);
        // The listing whole, to leave a line out before the daemon reads it.
        auto whole = spec;
        whole.stdout_sink = nullptr;
        auto out = utils::run_command(whole);
        if (!out || !std::exchange(*hide, false)) return out;
        std::string kept;
        std::istringstream lines(*out);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            std::string pid;
            words >> pid;
            if (pid != hidden) kept += line + "\n";
        }
        return kept;
    };
    data.default_upstream = {"192.0.2.7"};
    EXPECT_CALL(pf, load_anchor(_, _)).Times(0);
    const auto failed = deploy_dns(pf, settings, data, paths);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(display_dns_error(failed.error()).starts_with("Failed to start dnsmasq: ")) << display_dns_error(failed.error());
    EXPECT_FALSE(ended(*serving)) << "the forwarder that served was stopped";
    EXPECT_EQ(slurp(paths.config), lkg);
    EXPECT_FALSE(contains(testing::texts(logs), "dnsmasq restarted on the previous config"));
    ::kill(*serving, SIGTERM);
}

// The new forwarder answers but the record of what it was started on cannot be written (a
// directory that cannot be moved aside stands in its place): it makes way for the previous configuration, as a failed start.
TEST_F(DnsManager, RecordThatCannotBeSavedRestartsThePreviousConfig) {
    ASSERT_EQ(deploy_dns(pf, settings, data, paths), "Deploy DNS done");
    const auto lkg = slurp(paths.config);
    std::filesystem::remove(paths.started_record());
    std::filesystem::create_directories(paths.started_record() + "/held");
    const testing::RefusedRenames refused{paths.started_record()};

    auto changed = data;
    changed.default_upstream = {"192.0.2.2"};
    EXPECT_CALL(pf, load_anchor(_, _)).Times(0);
    auto r = deploy_dns(pf, settings, changed, paths);
    ASSERT_FALSE(r);
    EXPECT_TRUE(display_dns_error(r.error())
                    .starts_with("Failed to record the DNS configuration dnsmasq runs: rename " +
                                 paths.started_record() + ".tmp -> " + paths.started_record() + ": "))
        << display_dns_error(r.error());
    EXPECT_EQ(slurp(paths.config), lkg);
    EXPECT_TRUE(running());
    EXPECT_TRUE(contains(testing::texts(logs), "dnsmasq restarted on the previous config"));
}

TEST_F(DnsManager, InitStartsFromTheLkgOrKeepsARunningForwarderAndAlwaysReloadsTheAnchor) {
    EXPECT_EQ(init_dns(pf, settings, paths), std::nullopt);
    EXPECT_TRUE(contains(testing::texts(logs), "No DNS LKG config found, dnsmasq ready"));
    EXPECT_FALSE(running());

    dir.write("dnsmasq.conf", render_dnsmasq_config(settings, data, paths.pid_file));
    EXPECT_CALL(pf, load_anchor("dns", paths.anchor_tmp)).Times(2);
    EXPECT_EQ(init_dns(pf, settings, paths), std::nullopt);
    const auto pid = running();
    ASSERT_TRUE(pid);
    EXPECT_TRUE(contains(testing::texts(logs), "dnsmasq started from LKG config"));

    EXPECT_EQ(init_dns(pf, settings, paths), std::nullopt);
    EXPECT_EQ(running(), pid);
}

// The daemon died after the LKG file had changed and before dnsmasq was restarted on it: the
// dnsmasq found at start-up runs another text and makes way for one on the LKG file. One started
// on the LKG file is kept, however often the daemon starts.
TEST_F(DnsManager, InitKeepsOnlyAForwarderStartedOnTheLkgFile) {
    ASSERT_EQ(deploy_dns(pf, settings, data, paths), "Deploy DNS done");
    const auto first = running();
    ASSERT_TRUE(first);
    EXPECT_EQ(init_dns(pf, settings, paths), std::nullopt);
    EXPECT_EQ(running(), first) << "a forwarder on the LKG file is kept";
    EXPECT_TRUE(contains(testing::texts(logs), "dnsmasq (pid " + std::to_string(*first) + ") already runs the LKG config, kept"));

    auto lkg_settings = settings;
    lkg_settings.cache_size = 77;
    dir.write("dnsmasq.conf", render_dnsmasq_config(lkg_settings, data, paths.pid_file));
    EXPECT_EQ(init_dns(pf, settings, paths), std::nullopt);
    const auto second = running();
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
    EXPECT_TRUE(ended(*first));
    auto status = get_dns_status(settings, paths);
    ASSERT_TRUE(status) << display_dns_error(status.error());
    EXPECT_EQ(status->cache_size, 77u) << "the new forwarder runs the LKG file";

    EXPECT_EQ(init_dns(pf, settings, paths), std::nullopt);
    EXPECT_EQ(running(), second);
}

// A start-up that cannot bring the LKG back says why in one line, for the component's status.
TEST_F(DnsManager, InitThatCannotStartTheLkgGivesTheReason) {
    dir.write("dnsmasq.conf", render_dnsmasq_config(settings, data, paths.pid_file));
    PortHolder busy(settings.port);
    EXPECT_CALL(pf, load_anchor(_, _)).Times(0);
    const auto failure = init_dns(pf, settings, paths);
    ASSERT_TRUE(failure);
    EXPECT_THAT(*failure, ::testing::StartsWith("Failed to start dnsmasq from LKG: Failed to start dnsmasq: "));
    EXPECT_THAT(*failure, ::testing::HasSubstr("Address already in use"));
    EXPECT_EQ(failure->find('\n'), std::string::npos) << *failure;
    EXPECT_TRUE(contains(testing::texts(logs), *failure));
    EXPECT_FALSE(running());
}

// What the daemon cannot use at its LKG file (a directory, a fifo, a link, text that is not UTF-8)
// is moved aside, and the restore failed: its text names the LKG and where it went. The forwarder
// that outlived the daemon is left running, whatever it runs, nothing is loaded, and the next
// deploy works.
TEST_F(DnsManager, InitMovesAsideAnLkgThatCannotBeReadAndTheNextDeployWorks) {
    ASSERT_EQ(deploy_dns(pf, settings, data, paths), "Deploy DNS done");
    for (const auto& c : testing::unreadable_files("no-resolv\nserver=/caf\xe9/192.0.2.1\n")) {
        SCOPED_TRACE(c.kind);
        const auto pid = running();
        ASSERT_TRUE(pid);
        testing::clear_moved_aside(paths.config);
        c.make(paths.config);
        LogCapture case_logs;
        EXPECT_CALL(pf, load_anchor(_, _)).Times(0);
        const auto failure = init_dns(pf, settings, paths);
        ::testing::Mock::VerifyAndClearExpectations(&pf);
        const auto aside = testing::moved_aside(paths.config);
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(failure, testing::lkg_moved_aside_text(paths.config, aside[0], c.reason));
        EXPECT_TRUE(contains(testing::texts(case_logs), testing::moved_aside_line(paths.config, aside[0], c.reason)));
        EXPECT_TRUE(contains(testing::texts(case_logs), failure.value_or("")));
        EXPECT_FALSE(contains(testing::texts(case_logs), "No DNS LKG config found, dnsmasq ready"));
        EXPECT_EQ(running(), pid) << "the surviving forwarder is left alone";
        EXPECT_EQ(deploy_dns(pf, settings, data, paths), "Deploy DNS done");
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(paths.config)));
    }
}

TEST_F(DnsManager, InitWithoutProgramOrWithABadInterfaceStartsNothing) {
    dir.write("dnsmasq.conf", render_dnsmasq_config(settings, data, paths.pid_file));
    EXPECT_CALL(pf, load_anchor(_, _)).Times(0);
    EXPECT_EQ(init_dns(pf, config::DnsSettings{"-bad", settings.port, 1}, paths),
              "DNS interface validation failed at init: Invalid interface name: -bad");
    auto missing = paths;
    missing.program = dir.file("no-dnsmasq");
    EXPECT_EQ(init_dns(pf, settings, missing), std::nullopt);
    EXPECT_FALSE(running());
    const auto lines = testing::texts(logs);
    EXPECT_TRUE(contains(lines, "DNS interface validation failed at init: Invalid interface name: -bad"));
    EXPECT_TRUE(contains(lines, "dnsmasq not available at " + missing.program));
}

}  // namespace
}  // namespace zelkor::dns
