// The DHCP server manager's paths that need no served interface, with Debian's dhcpd for the
// syntax check; pf is a mock. Serving a real interface is the end-to-end tests' job.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../pf/fakes.hpp"
#include "../support/moved_aside.hpp"
#include "../support/process_group.hpp"
#include "../support/process_table.hpp"
#include "../support/unreadable_file.hpp"

#include "dhcp/manager.hpp"
#include "service/pid.hpp"

namespace zelkor::dhcp {
namespace {

using ::testing::_;
using ::testing::NiceMock;
using zelkor::testing::LogCapture;
using zelkor::testing::MockPfctlOps;
using zelkor::testing::TempDir;

std::optional<std::string> slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool contains(const std::vector<std::string>& lines, const std::string& text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

// Keeps the rules the anchor is loaded with (the file goes once it is loaded).
ACTION_P(LoadedRules, into) {
    *into = slurp(arg1);
    return pf::PfStatus{};
}

class DhcpManager : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0 || ::access("/usr/sbin/dhcpd", X_OK) != 0) GTEST_SKIP() << "needs root and dhcpd";
    }

    TempDir dir;
    DhcpPaths paths{"/usr/sbin/dhcpd", dir.file("dhcpd.conf"), dir.file("dhcpd.pid"), dir.file("pass.tmp")};
    config::DhcpSettings settings{dir.file("db/dhcpd/dhcpd.leases"), 600, 7200};
    NiceMock<MockPfctlOps> pf;
    LogCapture logs;
};

DhcpScope scope_on(std::string iface, std::string netmask = "255.255.255.0") {
    DhcpScope s;
    s.iface = std::move(iface);
    s.range_start = "10.9.0.10";
    s.range_end = "10.9.0.20";
    s.netmask = std::move(netmask);
    return s;
}

TEST_F(DhcpManager, RefusedBeforeAnythingIsTouched) {
    EXPECT_CALL(pf, load_anchor(_, _)).Times(0);
    auto missing = paths;
    missing.program = dir.file("no-dhcpd");
    auto r = deploy_dhcp(pf, settings, DhcpData{{scope_on("lan0", "bad")}}, missing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, DhcpError::Kind::DhcpdNotAvailable);

    r = deploy_dhcp(pf, settings, DhcpData{{scope_on("lan0"), scope_on("lan1", "255.0.255.0")}}, paths);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, DhcpError::Kind::Deploy);
    EXPECT_EQ(display_dhcp_error(r.error()), "Invalid netmask (non-contiguous bits): 255.0.255.0");
    EXPECT_FALSE(slurp(settings.lease_file));
    EXPECT_FALSE(slurp(paths.config));
    EXPECT_FALSE(slurp(paths.candidate()));
}

// No dhcpd could write its pid file where a directory stands: the deploy says so before it puts
// its file in place or stops a running dhcpd, so that one keeps serving the file it has.
TEST_F(DhcpManager, DirectoryAtThePidFileIsFoundBeforeAnythingChanges) {
    ASSERT_EQ(::mkdir(paths.pid_file.c_str(), 0755), 0);
    dir.write("dhcpd.conf", "# served\n");
    EXPECT_CALL(pf, load_anchor(_, _)).Times(0);
    const auto r = deploy_dhcp(pf, settings, DhcpData{{scope_on("lan0")}}, paths);
    ASSERT_FALSE(r);
    EXPECT_EQ(display_dhcp_error(r.error()), "Failed to start dhcpd: Found a directory at the pid file " + paths.pid_file);
    EXPECT_EQ(slurp(paths.config), "# served\n");
}

TEST_F(DhcpManager, EmptyScopesEmptyTheAnchorAndNeverSignalAStranger) {
    // A stale pid file naming a live process that is not dhcpd: that process must survive.
    dir.write("dhcpd.pid", std::to_string(::getpid()) + "\n");
    EXPECT_CALL(pf, check_anchor("dhcp", paths.anchor_tmp));
    EXPECT_CALL(pf, load_anchor("dhcp", paths.anchor_tmp));
    ASSERT_EQ(deploy_dhcp(pf, settings, DhcpData{}, paths), "Deploy DHCP done");
    EXPECT_EQ(slurp(paths.config), "authoritative;\ndefault-lease-time 600;\nmax-lease-time 7200;\n\n");
    EXPECT_EQ(slurp(settings.lease_file), "");
    EXPECT_FALSE(slurp(paths.pid_file));
    EXPECT_TRUE(contains(testing::texts(logs), "dhcpd stopped (empty scopes)"));
}

// The pid file of an operator's dhcpd, run on another file, is that dhcpd's: it stays, and so
// does that dhcpd.
TEST_F(DhcpManager, PidFileOfAnOperatorsDhcpdStays) {
    testing::ProcessGroup operators("exec -a " + paths.program + " sleep 600");
    const std::string named = std::to_string(operators.pid()) + "\n";
    dir.write("dhcpd.pid", named);
    ASSERT_EQ(deploy_dhcp(pf, settings, DhcpData{}, paths), "Deploy DHCP done");
    EXPECT_EQ(slurp(paths.pid_file), named);
    EXPECT_TRUE(operators.running());
}

// Without the process table nothing is known of the process the pid file names: it is not
// signalled, and the stop says what it could not tell.
TEST_F(DhcpManager, StopSignalsNothingWhenTheProcessTableCannotBeRead) {
    testing::ProcessGroup sleeper("exec sleep 600");
    dir.write("dhcpd.pid", std::to_string(sleeper.pid()) + "\n");
    const auto refused = testing::ps_refused(service::kPsPath);
    paths.runner = testing::refusing_ps(service::kPsPath);
    const auto stopped = stop_dhcpd(paths);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message, "Failed to stop dhcpd: cannot tell whether the daemon's /usr/sbin/dhcpd on " +
                                           paths.config + " runs: the process table cannot be read: " +
                                           utils::display_command_error(refused));
    EXPECT_TRUE(sleeper.running());
    EXPECT_EQ(slurp(paths.pid_file), std::to_string(sleeper.pid()) + "\n");
}

TEST_F(DhcpManager, InitCreatesTheLeaseFileAndRestoresTheAnchorOfTheLkg) {
    auto missing = paths;
    missing.program = dir.file("no-dhcpd");
    ASSERT_EQ(init_dhcp(pf, settings, missing), std::nullopt);
    EXPECT_FALSE(slurp(settings.lease_file)) << "nothing is created without dhcpd";

    EXPECT_CALL(pf, load_anchor(_, _)).Times(0);
    ASSERT_EQ(init_dhcp(pf, settings, paths), std::nullopt);
    EXPECT_EQ(slurp(settings.lease_file), "");
    EXPECT_TRUE(contains(testing::texts(logs), "No DHCP LKG config found, dhcpd ready"));
    ::testing::Mock::VerifyAndClearExpectations(&pf);

    // An LKG without scopes serves nothing: no dhcpd, and the anchor lets nothing through.
    ASSERT_EQ(deploy_dhcp(pf, settings, DhcpData{}, paths), "Deploy DHCP done");
    std::optional<std::string> rules;
    EXPECT_CALL(pf, load_anchor("dhcp", paths.anchor_tmp)).WillOnce(LoadedRules(&rules));
    ASSERT_EQ(init_dhcp(pf, settings, paths), std::nullopt);
    EXPECT_EQ(rules, "");
    EXPECT_TRUE(contains(testing::texts(logs), "DHCP LKG config serves no scope, dhcpd not started"));
    EXPECT_FALSE(service::find_running_pid(paths.pid_file, paths.program, {}, utils::system_command_runner()));
}

// What the daemon cannot use at its LKG file (a directory, a fifo, a link, text that is not UTF-8)
// is moved aside, and the restore failed: its text names the LKG and where it went. The restore
// changes nothing, neither dhcpd nor the anchor, and the next deploy works.
TEST_F(DhcpManager, InitMovesAsideAnLkgThatCannotBeReadAndTheNextDeployWorks) {
    for (const auto& c : testing::unreadable_files("authoritative;\n\nshared-network lan\xff {\n}\n")) {
        SCOPED_TRACE(c.kind);
        testing::clear_moved_aside(paths.config);
        c.make(paths.config);
        LogCapture case_logs;
        EXPECT_CALL(pf, load_anchor(_, _)).Times(0);
        const auto failure = init_dhcp(pf, settings, paths);
        ::testing::Mock::VerifyAndClearExpectations(&pf);
        const auto aside = testing::moved_aside(paths.config);
        ASSERT_EQ(aside.size(), 1u);
        ASSERT_TRUE(failure) << failure.error().message;
        EXPECT_EQ(*failure, testing::lkg_moved_aside_text(paths.config, aside[0], c.reason));
        EXPECT_TRUE(contains(testing::texts(case_logs), testing::moved_aside_line(paths.config, aside[0], c.reason)));
        EXPECT_TRUE(contains(testing::texts(case_logs), failure->value_or("")));
        EXPECT_FALSE(contains(testing::texts(case_logs), "No DHCP LKG config found, dhcpd ready"));
        EXPECT_EQ(deploy_dhcp(pf, settings, DhcpData{}, paths), "Deploy DHCP done");
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(paths.config)));
    }
}

// The LKG's scope is on an interface this host lacks: the failed start is one line for the
// component's status, dhcpd's own words kept and its boilerplate left out; the pass rules of the
// LKG's interface are loaded all the same.
TEST_F(DhcpManager, InitThatCannotStartTheLkgGivesTheReasonInOneLine) {
    dir.write("dhcpd.conf", "authoritative;\n\nshared-network zknone0 {\n  subnet 10.9.0.0 netmask 255.255.255.0 {\n"
                            "    range 10.9.0.10 10.9.0.20;\n  }\n}\n");
    std::optional<std::string> rules;
    EXPECT_CALL(pf, load_anchor("dhcp", paths.anchor_tmp)).WillOnce(LoadedRules(&rules));
    const auto failure = init_dhcp(pf, settings, paths);
    ASSERT_TRUE(failure);
    ASSERT_TRUE(*failure);
    const std::string& text = **failure;
    EXPECT_THAT(text, ::testing::StartsWith("Failed to start dhcpd from LKG: Failed to start dhcpd: /usr/sbin/dhcpd -cf " +
                                            paths.config));
    EXPECT_THAT(text, ::testing::HasSubstr("zknone0 failed (code 1): No subnet declaration for zknone0"));
    EXPECT_THAT(text, ::testing::EndsWith(" | Not configured to listen on any interfaces! | exiting."));
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    EXPECT_EQ(text.find("If you think"), std::string::npos) << text;
    EXPECT_EQ(text.find("Copyright"), std::string::npos) << text;
    EXPECT_TRUE(contains(testing::texts(logs), text));
    EXPECT_EQ(rules, "pass on zknone0 proto udp from any to any port { 67, 68 }\n");
}

TEST(FoldDhcpdOutput, OneBoundedLineWithoutTheBoilerplate) {
    const std::string banner =
        "Internet Systems Consortium DHCP Server 4.4.3-P1\nCopyright 2004-2022 Internet Systems Consortium.\n"
        "All rights reserved.\nFor info, please visit https://www.isc.org/software/dhcp/\n";
    const std::string advice =
        "\nIf you think you have received this message due to a bug rather\nthan a configuration issue please read "
        "the section on submitting\nbugs on either our web page at www.isc.org or in the README file\n"
        "before submitting a bug.  These pages explain the proper\nprocess and the information we find helpful for "
        "debugging.\n\nexiting.\n";
    struct Case {
        std::string output;
        std::string folded;
    };
    const Case cases[] = {
        {banner + "Config file: /var/zelkor/dhcpd.conf\nThere's already a DHCP server running.\n" + advice,
         "There's already a DHCP server running. | exiting."},
        {"  a\tb \r\n\n\x1b[31m\n", "a\\tb | \\u001b[31m"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(fold_dhcpd_output(c.output), c.folded) << c.output;
    const auto long_line = fold_dhcpd_output(std::string(5000, 'x'));
    EXPECT_LT(long_line.size(), 600u);
}

TEST_F(DhcpManager, LeaseDirThatCannotBeMadeEndsInit) {
    dir.write("file", "");
    settings.lease_file = dir.file("file/dhcpd.leases");
    auto st = init_dhcp(pf, settings, paths);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message.starts_with("Failed to create lease dir: ")) << st.error().message;
}

// The lease file's path comes from the operator's configuration; a link there is theirs to make,
// so the file is made (or kept) where the link points.
TEST(LeaseFileCreation, FollowsASymbolicLink) {
    TempDir dir;
    struct Case {
        std::string name;
        std::optional<std::string> content;  // none: the target does not exist yet
    };
    const Case cases[] = {
        {"kept.leases", "lease 10.0.0.1 {\n}\n"},
        {"made.leases", std::nullopt},
    };
    for (const auto& c : cases) {
        const std::string target = dir.file(c.name);
        if (c.content) dir.write(c.name, *c.content);
        const std::string link = target + ".link";
        ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
        auto st = ensure_lease_file(link);
        ASSERT_TRUE(st) << c.name << ": " << st.error().message;
        EXPECT_EQ(slurp(target), c.content.value_or("")) << c.name;
        struct stat lst {};
        ASSERT_EQ(::lstat(link.c_str(), &lst), 0);
        EXPECT_TRUE(S_ISLNK(lst.st_mode)) << "the link itself stays";
    }
}

}  // namespace
}  // namespace zelkor::dhcp
