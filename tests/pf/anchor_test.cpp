#include "pf/anchor.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "fakes.hpp"

namespace zelkor::pf {
namespace {

using testing::MockPfctlOps;
using testing::nonzero_pfctl;
using testing::read_file;
using testing::TempDir;
using ::testing::_;
using ::testing::InSequence;
using ::testing::Invoke;
using ::testing::Return;
namespace fs = std::filesystem;

class ApplyAnchor : public ::testing::Test {
protected:
    TempDir dir;
    std::string path = dir.file("zelkor_rdr_dns.tmp");
    ::testing::StrictMock<MockPfctlOps> ops;
};

TEST_F(ApplyAnchor, ChecksThenLoadsTheWrittenTextAndRemovesTheFile) {
    const std::string rules = "rdr pass on lan0 proto udp from any to any port 53 -> 127.0.0.1 port 5300\n";
    dir.write("zelkor_rdr_dns.tmp", "stale text from an earlier failure, longer than the new one\n\n\n");
    std::string seen_at_check, seen_at_load;
    {
        InSequence order;
        EXPECT_CALL(ops, check_anchor("dns", path)).WillOnce(Invoke([&](auto&, auto& f) {
            seen_at_check = read_file(f);
            return PfStatus{};
        }));
        EXPECT_CALL(ops, load_anchor("dns", path)).WillOnce(Invoke([&](auto&, auto& f) {
            seen_at_load = read_file(f);
            return PfStatus{};
        }));
    }

    ASSERT_TRUE(apply_anchor(ops, "dns", rules, path));

    EXPECT_EQ(seen_at_check, rules);
    EXPECT_EQ(seen_at_load, rules);
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(ApplyAnchor, EmptyRuleTextIsLoadedLikeAnyOther) {
    EXPECT_CALL(ops, check_anchor("lb", path)).WillOnce(Invoke([&](auto&, auto& f) {
        EXPECT_TRUE(fs::exists(f));
        EXPECT_EQ(read_file(f), "");
        return PfStatus{};
    }));
    EXPECT_CALL(ops, load_anchor("lb", path)).WillOnce(Return(PfStatus{}));

    EXPECT_TRUE(apply_anchor(ops, "lb", "", path));
}

TEST_F(ApplyAnchor, RejectedTextStaysInTheFileAndNothingIsLoaded) {
    EXPECT_CALL(ops, check_anchor("waf", path))
        .WillOnce(Return(tl::unexpected(PfError::anchor_syntax_check(
            "waf", path, nonzero_pfctl("-a waf -n -f " + path, 1, "stdin:1: syntax error")))));

    auto r = apply_anchor(ops, "waf", "garbage\n", path);

    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "waf anchor rules syntax check failed: PF anchor 'waf' syntax check failed for " +
                                     path + ": /sbin/pfctl -a waf -n -f " + path +
                                     " failed (code 1): stdin:1: syntax error");
    EXPECT_EQ(read_file(path), "garbage\n");
}

TEST_F(ApplyAnchor, FailedLoadKeepsTheFile) {
    EXPECT_CALL(ops, check_anchor("dhcp", path)).WillOnce(Return(PfStatus{}));
    EXPECT_CALL(ops, load_anchor("dhcp", path))
        .WillOnce(Return(tl::unexpected(
            PfError::anchor_load("dhcp", path, nonzero_pfctl("-a dhcp -f " + path, 1, "DIOCXCOMMIT: busy")))));

    auto r = apply_anchor(ops, "dhcp", "pass in quick on lan0 proto udp to port 67\n", path);

    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "Failed to load dhcp anchor: Failed to load PF anchor 'dhcp' rules from " + path +
                                     ": /sbin/pfctl -a dhcp -f " + path + " failed (code 1): DIOCXCOMMIT: busy");
    EXPECT_TRUE(fs::exists(path));
}

TEST_F(ApplyAnchor, UnwritablePathRunsNoPfctl) {
    const auto missing = dir.file("no-such-dir/zelkor_lb_pass.tmp");

    auto r = apply_anchor(ops, "lb", "pass\n", missing);

    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "Failed to write lb anchor rules: No such file or directory (os error 2)");
}

TEST_F(ApplyAnchor, FileAlreadyGoneAfterLoadStillSucceeds) {
    EXPECT_CALL(ops, check_anchor("dns", path)).WillOnce(Return(PfStatus{}));
    EXPECT_CALL(ops, load_anchor("dns", path)).WillOnce(Invoke([&](auto&, auto& f) {
        fs::remove(f);
        return PfStatus{};
    }));

    EXPECT_TRUE(apply_anchor(ops, "dns", "pass\n", path));
}

}  // namespace
}  // namespace zelkor::pf
