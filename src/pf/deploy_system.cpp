// The bootstrap deploys of the whole rule set, contract v2 and v1.

#include <fmt/format.h>

#include "pf/deploy.hpp"
#include "pf/deploy_support.hpp"
#include "pf/legacy.hpp"
#include "pf/lkg.hpp"
#include "pf/policy_text.hpp"
#include "pf/system_conf.hpp"
#include "pf/targets.hpp"
#include "utils/log.hpp"

namespace zelkor::pf {

using detail::config_error;

// The text is copied, not moved, because `staged` is const. Each LKG path comes from the
// category's wire name.
std::vector<LkgCopy> category_lkg_copies(const PfPaths& paths, const std::vector<StagedCategory>& staged) {
    std::vector<LkgCopy> copies;
    for (const auto& s : staged) {
        copies.push_back(LkgCopy{s.text, policy_lkg_file(paths, wire_name(s.category)),
                                 fmt::format("Failed to save policy LKG ({})", category_type_name(s.category))});
    }
    return copies;
}

// Each copy goes to the LKG path recorded when the anchor was staged.
std::vector<LkgCopy> main_anchor_lkg_copies(const std::vector<StagedAnchor>& staged) {
    std::vector<LkgCopy> copies;
    for (const auto& s : staged) {
        copies.push_back(LkgCopy{s.text, s.lkg_file, fmt::format("Failed to save '{}' anchor LKG", s.anchor)});
    }
    return copies;
}

// Writes and checks the main rule set first, then stages the two categories and both main anchors.
// Nothing loads until all checks pass. Loading goes main rules, categories, then main anchors, and
// the put-back follows the same order.
PfStatus apply_system_v2(PfctlOps& ops, const PfPaths& paths, const PolicyData& policy,
                         const std::vector<NatRule>& nat_rules) {
    // The writer returns the text it wrote, which later becomes the system LKG copy.
    auto main_text = write_system_pf_conf_v2(nat_rules, paths.system_conf_tmp);
    if (!main_text) return config_error(main_text.error().message);
    if (auto st = ops.check_rules(paths.system_conf_tmp); !st) return st;
    auto categories = stage_category_anchors(ops, paths, policy, Category::Emergency, Category::System);
    if (!categories) return tl::unexpected(std::move(categories.error()));
    auto mains = stage_main_anchors(ops, paths, policy, true, true);
    if (!mains) return tl::unexpected(std::move(mains.error()));

    if (auto st = ops.load_rules(paths.system_conf_tmp); !st) return st;
    for (const auto& s : *categories) {
        if (auto st = ops.load_anchor(std::string(wire_name(s.category)), s.file); !st) return st;
    }
    for (const auto& s : *mains) {
        if (auto st = ops.load_anchor(s.anchor, s.file); !st) return st;
    }

    // The system copy comes first, then the categories, then the main anchors.
    std::vector<LkgCopy> copies{{*main_text, paths.system_lkg, "Failed to save system LKG"}};
    for (auto& c : category_lkg_copies(paths, *categories)) copies.push_back(std::move(c));
    for (auto& c : main_anchor_lkg_copies(*mains)) copies.push_back(std::move(c));
    return detail::keep_or_put_back(copies, [&](detail::KeptRules& kept) {
        detail::put_back_main_rules(ops, paths, kept);
        for (const auto& s : *categories) {
            detail::put_back_anchor(ops, paths, std::string(wire_name(s.category)),
                                    policy_lkg_file(paths, wire_name(s.category)), kept);
        }
        for (const auto& s : *mains) detail::put_back_anchor(ops, paths, s.anchor, s.lkg_file, kept);
    });
}

// Validates, writes both files, checks both, then loads both. write_system_pf_conf_v1 returns only
// a status, so both LKG copies are read back from the written files.
PfStatus apply_system_v1(PfctlOps& ops, const PfPaths& paths, const DeployData& data) {
    // Legacy texts go into the rule files as they are; nothing unchecked may reach them.
    if (auto problems = validate_legacy_rules(data)) {
        return config_error(legacy_validation_failed(*problems));
    }
    if (auto st = write_system_pf_conf_v1(data, paths.system_conf_tmp); !st) return config_error(st.error().message);
    auto user_file = write_user_rules(data, paths.user_tmp_prefix);
    if (!user_file) return config_error(user_file.error().message);

    // Both files are checked before either is loaded, so a bad user rule leaves pf as it was.
    if (auto st = ops.check_rules(paths.system_conf_tmp); !st) return st;
    if (auto st = ops.check_anchor(paths.user_anchor, *user_file); !st) return st;
    if (auto st = ops.load_rules(paths.system_conf_tmp); !st) return st;
    if (auto st = ops.load_anchor(paths.user_anchor, *user_file); !st) return st;

    const auto put_back = [&](detail::KeptRules& kept) {
        detail::put_back_main_rules(ops, paths, kept);
        detail::put_back_anchor(ops, paths, paths.user_anchor, paths.user_lkg, kept);
    };
    // If the system file cannot be read, the put-back runs before the user file is read.
    auto system_copy = detail::loaded_file_copy(paths.system_conf_tmp, paths.system_lkg, "system");
    if (!system_copy) return detail::put_back_after(system_copy.error(), put_back);
    auto user_copy = detail::loaded_file_copy(*user_file, paths.user_lkg, "user");
    if (!user_copy) return detail::put_back_after(user_copy.error(), put_back);
    return detail::keep_or_put_back({std::move(*system_copy), std::move(*user_copy)}, put_back);
}

}  // namespace zelkor::pf
