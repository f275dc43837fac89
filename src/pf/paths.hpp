#pragma once
// Names of the files pf code writes and reads, and of the anchors the pf deploys own. Built once
// at start; tests point every file into a scratch directory.

#include <cstdint>
#include <string>
#include <string_view>

namespace zelkor::pf {

struct PfPaths {
    std::string system_conf_tmp;
    std::string user_tmp_prefix;
    std::string tmp_prefix;
    std::string system_lkg;
    std::string user_lkg;
    std::string policy_lkg_prefix;
    std::string nat_tmp_prefix;
    std::string nat_lkg;
    std::string fip_tmp_prefix;
    std::string fip_lkg;
    std::string default_lkg;
    std::string tcp_strict_lkg;
    std::string user_anchor;
    std::string nat_anchor;
    std::string fip_anchor;
    std::string default_anchor;
    std::string tcp_strict_anchor;
    // The pass-all rule set loaded when no last-known-good rule set can be.
    std::string pass_all_conf;
};

PfPaths default_pf_paths();

// Files derived from the base names.
std::string nat_rule_file(const PfPaths& paths, std::uint64_t incarnation);
std::string fip_rule_file(const PfPaths& paths, std::uint64_t incarnation);
std::string user_flush_file(const PfPaths& paths);
std::string user_rule_file(const PfPaths& paths, std::uint64_t incarnation);
std::string anchor_rule_file(const PfPaths& paths, std::string_view anchor, std::uint64_t incarnation);
std::string table_file(const PfPaths& paths, std::string_view table, std::uint64_t incarnation);
// The empty rule file that empties an anchor which has no LKG copy to go back to.
std::string empty_anchor_file(const PfPaths& paths, std::string_view anchor);
std::string policy_lkg_file(const PfPaths& paths, std::string_view anchor);

}  // namespace zelkor::pf
