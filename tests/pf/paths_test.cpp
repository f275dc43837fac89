/*
 * Pins the default file and anchor names used by the pf code, and how the file names for each
 * apply are built from those defaults.
 */
#include "pf/paths.hpp"

#include <gtest/gtest.h>

namespace zelkor::pf {
namespace {

TEST(PfPaths, DefaultsAreTheHostFileAndAnchorNames) {
    const PfPaths p = default_pf_paths();
    EXPECT_EQ(p.system_conf_tmp, "/tmp/zelkor_edge_pf_system.conf");
    EXPECT_EQ(p.user_tmp_prefix, "/tmp/zelkor_edge_pf_user");
    EXPECT_EQ(p.tmp_prefix, "/tmp/zelkor_edge_pf");
    EXPECT_EQ(p.system_lkg, "/var/zelkor/last-known-good-system.conf");
    EXPECT_EQ(p.user_lkg, "/var/zelkor/last-known-good-user.conf");
    EXPECT_EQ(p.policy_lkg_prefix, "/var/zelkor/last-known-good-policy");
    EXPECT_EQ(p.nat_tmp_prefix, "/tmp/zelkor_edge_pf_nat");
    EXPECT_EQ(p.nat_lkg, "/var/zelkor/last-known-good-nat.conf");
    EXPECT_EQ(p.fip_tmp_prefix, "/tmp/zelkor_edge_pf_fip");
    EXPECT_EQ(p.fip_lkg, "/var/zelkor/last-known-good-fip.conf");
    EXPECT_EQ(p.default_lkg, "/var/zelkor/last-known-good-default.conf");
    // The file has a hyphen, the anchor an underscore.
    EXPECT_EQ(p.tcp_strict_lkg, "/var/zelkor/last-known-good-tcp-strict.conf");
    EXPECT_EQ(p.user_anchor, "user");
    EXPECT_EQ(p.nat_anchor, "nat");
    EXPECT_EQ(p.fip_anchor, "fip");
    EXPECT_EQ(p.default_anchor, "default");
    EXPECT_EQ(p.tcp_strict_anchor, "tcp_strict");
    EXPECT_EQ(p.pass_all_conf, "/tmp/pf.conf");
}

TEST(PfPaths, DerivedFileNames) {
    const PfPaths p = default_pf_paths();
    // Temporary files are the prefix, an underscore, the id and '.conf', and the largest 64-bit id
    // is printed in full. Anchor and table files hang off tmp_prefix, with table files adding a
    // 'table_' part. Policy fallback files join their prefix to the anchor with a hyphen.
    const std::pair<std::string, std::string> cases[] = {
        {nat_rule_file(p, 7), "/tmp/zelkor_edge_pf_nat_7.conf"},
        {fip_rule_file(p, 18446744073709551615ULL), "/tmp/zelkor_edge_pf_fip_18446744073709551615.conf"},
        {user_flush_file(p), "/tmp/zelkor_edge_pf_user_flush.conf"},
        {user_rule_file(p, 3), "/tmp/zelkor_edge_pf_user_3.conf"},
        {anchor_rule_file(p, "shared_pre", 7), "/tmp/zelkor_edge_pf_shared_pre_7.conf"},
        {table_file(p, "web", 7), "/tmp/zelkor_edge_pf_table_web_7.conf"},
        {policy_lkg_file(p, "shared_pre"), "/var/zelkor/last-known-good-policy-shared_pre.conf"},
    };
    for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace zelkor::pf
