// The DHCP server manager's paths that need no served interface, with Debian's dhcpd for the
// syntax check; pf is a mock. Serving a real interface is the end-to-end tests' job.

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../pf/fakes.hpp"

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

class DhcpManager : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0 || ::access("/usr/sbin/dhcpd", X_OK) != 0) GTEST_SKIP() << "needs root and dhcpd";
    }

    TempDir dir;
    DhcpPaths paths{"/usr/sbin/dhcpd", dir.file("dhcpd.conf"), dir.file("dhcpd.pid"), dir.file("pass.tmp"),
                    dir.file("anchor.conf")};
    config::DhcpSettings settings{dir.file("db/dhcpd/dhcpd.leases"), 600, 7200};
    NiceMock<MockPfctlOps> pf;
    LogCapture logs;
};

DhcpScope scope(std::string iface, std::string netmask = "255.255.255.0") {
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
    auto r = deploy_dhcp(pf, settings, DhcpData{{scope("lan0", "bad")}}, missing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, DhcpError::Kind::DhcpdNotAvailable);

    r = deploy_dhcp(pf, settings, DhcpData{{scope("lan0"), scope("lan1", "255.0.255.0")}}, paths);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, DhcpError::Kind::Deploy);
    EXPECT_EQ(display_dhcp_error(r.error()), "Invalid netmask (non-contiguous bits): 255.0.255.0");
    EXPECT_FALSE(slurp(settings.lease_file));
    EXPECT_FALSE(slurp(paths.config));
    EXPECT_FALSE(slurp(paths.candidate()));
}

TEST_F(DhcpManager, EmptyScopesEmptyTheAnchorAndNeverSignalAStranger) {
    // A stale pid file naming a live process that is not dhcpd: that process must survive.
    dir.write("dhcpd.pid", std::to_string(::getpid()) + "\n");
    EXPECT_CALL(pf, check_anchor("dhcp", paths.anchor_tmp));
    EXPECT_CALL(pf, load_anchor("dhcp", paths.anchor_tmp));
    ASSERT_EQ(deploy_dhcp(pf, settings, DhcpData{}, paths), "Deploy DHCP done");
    EXPECT_EQ(slurp(paths.config), "authoritative;\ndefault-lease-time 600;\nmax-lease-time 7200;\n\n");
    EXPECT_EQ(slurp(settings.lease_file), "");
    EXPECT_EQ(slurp(paths.anchor_lkg), "");
    EXPECT_FALSE(slurp(paths.pid_file));
    EXPECT_TRUE(contains(testing::texts(logs), "dhcpd stopped (empty scopes)"));
}

TEST_F(DhcpManager, InitCreatesTheLeaseFileAndRestoresTheAnchorBesideTheConfig) {
    auto missing = paths;
    missing.program = dir.file("no-dhcpd");
    ASSERT_TRUE(init_dhcp(pf, settings, missing));
    EXPECT_FALSE(slurp(settings.lease_file)) << "nothing is created without dhcpd";

    EXPECT_CALL(pf, load_anchor(_, _)).Times(0);
    ASSERT_TRUE(init_dhcp(pf, settings, paths));
    EXPECT_EQ(slurp(settings.lease_file), "");
    EXPECT_TRUE(contains(testing::texts(logs), "No DHCP LKG config found, dhcpd ready"));
    ::testing::Mock::VerifyAndClearExpectations(&pf);

    // A configuration without subnets cannot serve: the start fails and is only logged, the pass
    // rules still come back.
    dir.write("dhcpd.conf", "authoritative;\n");
    dir.write("anchor.conf", "pass on lan0 proto udp from any to any port { 67, 68 }\n");
    EXPECT_CALL(pf, load_anchor("dhcp", paths.anchor_tmp));
    ASSERT_TRUE(init_dhcp(pf, settings, paths));
    bool start_failed = false;
    for (const auto& line : testing::texts(logs)) start_failed |= line.starts_with("Failed to start dhcpd from LKG: ");
    EXPECT_TRUE(start_failed);
    (void)stop_dhcpd(paths);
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
