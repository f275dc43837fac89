// The policy deploy, and the staging of policy anchors it shares with the v2 bootstrap.

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "pf/deploy.hpp"
#include "pf/deploy_support.hpp"
#include "pf/lkg.hpp"
#include "pf/policy_text.hpp"
#include "pf/rule_file.hpp"
#include "pf/targets.hpp"
#include "utils/log.hpp"

namespace zelkor::pf {

using detail::config_error;

namespace {

// The only categories a policy deploy may load. The same order is used for the LKG copies and for
// the put-back.
constexpr std::array<Category, 2> kDeployCategories = {Category::SharedPre, Category::LocalGw};

// A category's anchor is named by its wire name.
std::string anchor_of(Category category) { return std::string(wire_name(category)); }

std::string table_file_text(const std::vector<std::string>& addresses) {
    std::string text;
    for (const auto& address : addresses) {
        text += address;
        text += '\n';
    }
    return text;
}

// Writes every table file before any replace, so a write failure leaves pf's tables untouched. A
// replace failure stops at once, and the replacements already done stay. A name missing from
// policy.tables gets an empty file, which empties that table.
PfStatus replace_tables(PfctlOps& ops, const PfPaths& paths, const PolicyData& policy,
                        const std::vector<std::string>& names) {
    // Tables are replaced only in categories that have rules. If only LocalGw has rules, each
    // table is replaced once, in anchor "local_gw".
    const auto categories = categories_with_rules(policy, kDeployCategories);
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& name : names) {
        const auto it = policy.tables.find(name);
        const std::string file = table_file(paths, name, policy.incarnation);
        const std::string text = it == policy.tables.end() ? std::string() : table_file_text(it->second);
        if (auto st = write_rule_file(file, text); !st) return config_error(st.error().message);
        files.emplace_back(name, file);
    }
    for (const auto& [name, file] : files) {
        for (const Category category : categories) {
            if (auto st = ops.replace_table(anchor_of(category), name, file); !st) return st;
        }
    }
    return {};
}

// The copies follow the policy just deployed, also for anchors this deploy left alone. The text of
// a category loaded by this deploy is taken from `loaded` (rendered once: a large policy's text
// is megabytes), the others are rendered here.
Result<std::vector<LkgCopy>> policy_lkg_copies(const PfPaths& paths, const PolicyData& policy,
                                               std::vector<StagedCategory>& loaded) {
    std::vector<LkgCopy> copies;
    for (const Category category : kDeployCategories) {
        const auto staged = std::find_if(loaded.begin(), loaded.end(),
                                         [category](const StagedCategory& s) { return s.category == category; });
        // The text is moved out of `loaded`, so those StagedCategory entries are left without
        // their text. Callers must not use `loaded` texts afterwards.
        auto text = staged != loaded.end() ? Result<std::string>(std::move(staged->text))
                                           : render_policy_category(category, policy);
        if (!text) {
            return fail(fmt::format("Failed to generate policy LKG text ({}): {}", category_type_name(category),
                                    text.error().message));
        }
        copies.push_back(LkgCopy{std::move(*text), policy_lkg_file(paths, wire_name(category)),
                                 fmt::format("Failed to save policy LKG ({})", category_type_name(category))});
    }
    // Both main anchor texts are rendered again from the policy, whether or not this deploy loaded
    // them.
    copies.push_back(LkgCopy{tcp_strict_anchor_text(policy), paths.tcp_strict_lkg,
                             fmt::format("Failed to save '{}' anchor LKG", paths.tcp_strict_anchor)});
    copies.push_back(LkgCopy{default_anchor_text(policy), paths.default_lkg,
                             fmt::format("Failed to save '{}' anchor LKG", paths.default_anchor)});
    return copies;
}

}  // namespace

// Keeps the candidates' order. A candidate listed twice is output twice, and a policy with no
// rules yields an empty list.
std::vector<Category> categories_with_rules(const PolicyData& policy, std::span<const Category> candidates) {
    std::vector<Category> out;
    for (const Category c : candidates) {
        if (std::any_of(policy.rules.begin(), policy.rules.end(), [c](const PolicyRule& r) { return r.category == c; })) {
            out.push_back(c);
        }
    }
    return out;
}

// Writes both files before checking either. A check failure returns pf's own error unchanged, not
// a Config one. The texts are kept for the LKG copies.
tl::expected<std::vector<StagedCategory>, PfError> stage_category_anchors(PfctlOps& ops, const PfPaths& paths,
                                                                          const PolicyData& policy, Category first,
                                                                          Category second) {
    std::vector<StagedCategory> staged;
    for (const Category category : {first, second}) {
        auto text = render_policy_category(category, policy);
        if (!text) return config_error(text.error().message);
        std::string file = anchor_rule_file(paths, wire_name(category), policy.incarnation);
        if (auto st = write_rule_file(file, *text); !st) return config_error(st.error().message);
        staged.push_back(StagedCategory{std::move(file), std::move(*text), category});
    }
    for (const auto& s : staged) {
        if (auto st = ops.check_anchor(anchor_of(s.category), s.file); !st) return tl::unexpected(st.error());
    }
    return staged;
}

// `text` is taken by value so it can move into the result without a copy.
tl::expected<StagedAnchor, PfError> stage_main_anchor(PfctlOps& ops, const PfPaths& paths, const std::string& anchor,
                                                      const std::string& lkg_file, std::string text,
                                                      std::uint64_t incarnation) {
    std::string file = anchor_rule_file(paths, anchor, incarnation);
    if (auto st = write_rule_file(file, text); !st) return config_error(st.error().message);
    if (auto st = ops.check_anchor(anchor, file); !st) return tl::unexpected(st.error());
    return StagedAnchor{anchor, std::move(file), std::move(text), lkg_file};
}

// A false flag skips its anchor, so with both false the result is empty. The first failure returns
// before the next anchor is staged.
tl::expected<std::vector<StagedAnchor>, PfError> stage_main_anchors(PfctlOps& ops, const PfPaths& paths,
                                                                    const PolicyData& policy, bool with_tcp_strict,
                                                                    bool with_default) {
    std::vector<StagedAnchor> staged;
    if (with_tcp_strict) {
        auto s = stage_main_anchor(ops, paths, paths.tcp_strict_anchor, paths.tcp_strict_lkg,
                                   tcp_strict_anchor_text(policy), policy.incarnation);
        if (!s) return tl::unexpected(std::move(s.error()));
        staged.push_back(std::move(*s));
    }
    if (with_default) {
        auto s = stage_main_anchor(ops, paths, paths.default_anchor, paths.default_lkg, default_anchor_text(policy),
                                   policy.incarnation);
        if (!s) return tl::unexpected(std::move(s.error()));
        staged.push_back(std::move(*s));
    }
    return staged;
}

// Works in three phases: staging, which leaves pf alone, then loading, then keeping the LKG
// copies. FullReload loads both categories, TablesOnly only replaces tables, and NoOp touches
// neither. Main anchors follow main_plan on their own.
PfStatus apply_policy(PfctlOps& ops, const PfPaths& paths, const PolicyData& policy, const UserApplyPlan& user_plan,
                      const MainApplyPlan& main_plan) {
    // Everything that will be loaded is written and checked first.
    std::vector<StagedCategory> categories;
    if (user_plan.kind == UserApplyPlan::Kind::FullReload) {
        auto staged = stage_category_anchors(ops, paths, policy, Category::SharedPre, Category::LocalGw);
        if (!staged) return tl::unexpected(std::move(staged.error()));
        categories = std::move(*staged);
    }
    auto mains = stage_main_anchors(ops, paths, policy, main_plan.reload_tcp_strict, main_plan.reload_default);
    if (!mains) return tl::unexpected(std::move(mains.error()));

    for (const auto& s : categories) {
        if (auto st = ops.load_anchor(anchor_of(s.category), s.file); !st) return st;
    }
    // With TablesOnly, `categories` stays empty, so policy_lkg_copies renders both category texts
    // itself.
    if (user_plan.kind == UserApplyPlan::Kind::TablesOnly) {
        if (auto st = replace_tables(ops, paths, policy, user_plan.tables); !st) return st;
    }
    // Main anchors load after the categories and tables. A load failure returns without a
    // put-back, leaving what was loaded so far in place.
    for (const auto& s : *mains) {
        if (auto st = ops.load_anchor(s.anchor, s.file); !st) return st;
    }

    const auto put_back = [&](detail::KeptRules& kept) {
        // Category anchors are put back for every plan except NoOp. This includes TablesOnly,
        // whose tables were changed.
        if (user_plan.kind != UserApplyPlan::Kind::NoOp) {
            for (const Category category : kDeployCategories) {
                detail::put_back_anchor(ops, paths, anchor_of(category), policy_lkg_file(paths, wire_name(category)),
                                        kept);
            }
        }
        // Only the main anchors staged by this deploy are put back.
        for (const auto& s : *mains) detail::put_back_anchor(ops, paths, s.anchor, s.lkg_file, kept);
    };
    auto copies = policy_lkg_copies(paths, policy, categories);
    // A render failure for the LKG text counts as a failed keep and also puts the previous rules
    // back.
    if (!copies) return detail::put_back_after(copies.error(), put_back);
    return detail::keep_or_put_back(*copies, put_back);
}

}  // namespace zelkor::pf
