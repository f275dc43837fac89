#pragma once
// The pf deploys. Each renders its rule texts, writes them to files under the temporary prefix,
// has pfctl check every file before it loads any, loads, and then keeps what pf accepted as the
// last-known-good copies. A deploy whose copies cannot be saved fails and puts back what the
// next start would load (the older copies), so pf never runs rules a restart would drop.
// Blocking: callers run them on the blocking pool, under the deploy lock. Errors of their own
// steps are PfError::Config.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "pf/lkg.hpp"
#include "pf/records.hpp"
#include "pf/paths.hpp"
#include "pf/pfctl.hpp"
#include "pf/plan.hpp"

namespace zelkor::pf {

// The v2 records go into the rule text as they are: callers pass only records that passed
// validate_nat_data, validate_floating_ips or validate_policy (mode Deploy for apply_policy,
// Bootstrap for apply_system_v2) and validate_nat_rules.

// NAT rules into the anchor "nat"; the legacy anchor "user" is emptied.
PfStatus apply_nat(PfctlOps& ops, const PfPaths& paths, const NatData& data);
// One binat rule per binding into the anchor "fip".
PfStatus apply_floating_ips(PfctlOps& ops, const PfPaths& paths, const FloatingIpData& data);
// Legacy (contract v1) rules of every scope but "system" into the anchor "user". Rules that fail
// validate_legacy_rules are refused before anything is written.
PfStatus apply_user_rules(PfctlOps& ops, const PfPaths& paths, const DeployData& data);

// A category anchor rendered, written and checked.
struct StagedCategory {
    std::string file;
    std::string text;
    Category category = Category::Emergency;
};

// A main anchor ("tcp_strict" or "default") written and checked.
struct StagedAnchor {
    std::string anchor;
    std::string file;
    std::string text;
    std::string lkg_file;
};

// Renders and writes both anchors, then checks both.
tl::expected<std::vector<StagedCategory>, PfError> stage_category_anchors(PfctlOps& ops, const PfPaths& paths,
                                                                          const PolicyData& policy, Category first,
                                                                          Category second);
// tcp_strict first, then default, each when asked for.
tl::expected<std::vector<StagedAnchor>, PfError> stage_main_anchors(PfctlOps& ops, const PfPaths& paths,
                                                                    const PolicyData& policy, bool with_tcp_strict,
                                                                    bool with_default);
tl::expected<StagedAnchor, PfError> stage_main_anchor(PfctlOps& ops, const PfPaths& paths, const std::string& anchor,
                                                      const std::string& lkg_file, std::string text,
                                                      std::uint64_t incarnation);
// The candidates, in their order, that some rule (disabled ones included) has as its category.
std::vector<Category> categories_with_rules(const PolicyData& policy, std::span<const Category> candidates);

// The deployable part of the policy: the categories shared_pre and local_gw as the user plan
// says, tcp_strict and default as the main plan says; the LKG copies of all four always.
PfStatus apply_policy(PfctlOps& ops, const PfPaths& paths, const PolicyData& policy, const UserApplyPlan& user_plan,
                      const MainApplyPlan& main_plan);

// Bootstrap of contract v2: the version-2 main rule set with the bootstrap NAT rules, the
// categories emergency and system, tcp_strict and default.
PfStatus apply_system_v2(PfctlOps& ops, const PfPaths& paths, const PolicyData& policy,
                         const std::vector<NatRule>& nat_rules);
// Bootstrap of contract v1: the version-1 main rule set and the anchor "user".
PfStatus apply_system_v1(PfctlOps& ops, const PfPaths& paths, const DeployData& data);

// The LKG copies of staged anchors, for save_pf_lkgs.
std::vector<LkgCopy> category_lkg_copies(const PfPaths& paths, const std::vector<StagedCategory>& staged);
std::vector<LkgCopy> main_anchor_lkg_copies(const std::vector<StagedAnchor>& staged);

}  // namespace zelkor::pf
