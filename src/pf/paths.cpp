/*
 * Holds the default names of pf scratch files under /tmp, of the last-known-good copies under
 * /var/zelkor, and of the owned anchors, and derives per-deploy file names from those prefixes.
 * The incarnation number in a derived name keeps files of different deploys apart: nat_rule_file
 * with incarnation 7 gives "/tmp/zelkor_edge_pf_nat_7.conf".
 */
#include "pf/paths.hpp"

#include <fmt/format.h>

namespace zelkor::pf {

// Designated initializers must follow PfPaths' declaration order, so a field added there needs its
// place kept here.
PfPaths default_pf_paths() {
    return PfPaths{
        .system_conf_tmp = "/tmp/zelkor_edge_pf_system.conf",
        .user_tmp_prefix = "/tmp/zelkor_edge_pf_user",
        .tmp_prefix = "/tmp/zelkor_edge_pf",
        .system_lkg = "/var/zelkor/last-known-good-system.conf",
        .user_lkg = "/var/zelkor/last-known-good-user.conf",
        .policy_lkg_prefix = "/var/zelkor/last-known-good-policy",
        .nat_tmp_prefix = "/tmp/zelkor_edge_pf_nat",
        .nat_lkg = "/var/zelkor/last-known-good-nat.conf",
        .fip_tmp_prefix = "/tmp/zelkor_edge_pf_fip",
        .fip_lkg = "/var/zelkor/last-known-good-fip.conf",
        .default_lkg = "/var/zelkor/last-known-good-default.conf",
        .tcp_strict_lkg = "/var/zelkor/last-known-good-tcp-strict.conf",
        .user_anchor = "user",
        .nat_anchor = "nat",
        .fip_anchor = "fip",
        .default_anchor = "default",
        .tcp_strict_anchor = "tcp_strict",
        .pass_all_conf = "/tmp/pf.conf",
    };
}

std::string nat_rule_file(const PfPaths& paths, std::uint64_t incarnation) {
    return fmt::format("{}_{}.conf", paths.nat_tmp_prefix, incarnation);
}

std::string fip_rule_file(const PfPaths& paths, std::uint64_t incarnation) {
    return fmt::format("{}_{}.conf", paths.fip_tmp_prefix, incarnation);
}

std::string user_flush_file(const PfPaths& paths) { return fmt::format("{}_flush.conf", paths.user_tmp_prefix); }

std::string user_rule_file(const PfPaths& paths, std::uint64_t incarnation) {
    return fmt::format("{}_{}.conf", paths.user_tmp_prefix, incarnation);
}

// Example: anchor "default", incarnation 3 gives "/tmp/zelkor_edge_pf_default_3.conf".
std::string anchor_rule_file(const PfPaths& paths, std::string_view anchor, std::uint64_t incarnation) {
    return fmt::format("{}_{}_{}.conf", paths.tmp_prefix, anchor, incarnation);
}

// Example: table "blocked", incarnation 3 gives "/tmp/zelkor_edge_pf_table_blocked_3.conf".
std::string table_file(const PfPaths& paths, std::string_view table, std::uint64_t incarnation) {
    return fmt::format("{}_table_{}_{}.conf", paths.tmp_prefix, table, incarnation);
}

// No incarnation: each call for one anchor yields the same name.
std::string empty_anchor_file(const PfPaths& paths, std::string_view anchor) {
    return fmt::format("{}_{}_empty.conf", paths.tmp_prefix, anchor);
}

// Joined with a hyphen, not an underscore: anchor "web" gives
// "/var/zelkor/last-known-good-policy-web.conf".
std::string policy_lkg_file(const PfPaths& paths, std::string_view anchor) {
    return fmt::format("{}-{}.conf", paths.policy_lkg_prefix, anchor);
}

}  // namespace zelkor::pf
