// Deploys of the anchors "nat", "fip" and "user".

#include <fmt/format.h>

#include "pf/deploy.hpp"
#include "pf/deploy_support.hpp"
#include "pf/init.hpp"
#include "pf/legacy.hpp"
#include "pf/lkg.hpp"
#include "pf/nat_text.hpp"
#include "pf/rule_file.hpp"
#include "pf/targets.hpp"
#include "utils/command.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace zelkor::pf {

using detail::config_error;

// Reads back a file pf has already loaded, so that the LKG copy holds exactly what pf accepted.
// The third LkgCopy field is the error text save_pf_lkgs reports if this copy cannot be written.
Result<LkgCopy> detail::loaded_file_copy(const std::string& file, const std::string& lkg_path, std::string_view what) {
    auto loaded = utils::read_text_file_if_present(file);
    // A file that is gone after the load is reported as ENOENT, so it is never saved as an empty
    // copy.
    if (loaded && !*loaded) loaded = fail(errno_text(ENOENT));
    if (!loaded) {
        return fail(fmt::format("Failed to save {} LKG: Failed to read {}: {}", what, file, loaded.error().message));
    }
    return LkgCopy{std::move(**loaded), lkg_path, fmt::format("Failed to save {} LKG", what)};
}

// Logs the cause, runs put_back, and returns a Config error built from `why` with each kept text
// appended. With one kept entry the result is "<why>; Anchor 'nat' keeps the rules of this deploy:
// <reason>".
PfStatus detail::put_back_after(const Error& why, const PutBack& put_back) {
    log::warn(kLogApply, "Putting the previous rules back: {}", why.message);
    // This object lives until the error is returned, so it spans the whole put_back call.
    const utils::PuttingBack putting_back;
    KeptRules kept;
    put_back(kept);
    std::string text = why.message;
    for (const auto& k : kept) text += "; " + k;
    return config_error(std::move(text));
}

// put_back runs only when save_pf_lkgs fails. On success an empty status is returned and the
// freshly loaded rules stay in pf.
PfStatus detail::keep_or_put_back(const std::vector<LkgCopy>& copies, const PutBack& put_back) {
    auto saved = save_pf_lkgs(copies);
    if (!saved) return put_back_after(saved.error(), put_back);
    return {};
}

namespace {

// A rule set whose LKG cannot be examined keeps what the deploy loaded: the previous rules may be
// in that LKG, and neither emptying nor pass-all would be them.
void keep_deployed(const std::string& what, const Error& why, detail::KeptRules& kept) {
    auto text = fmt::format("{} keeps the rules of this deploy: {}", what, why.message);
    log::error(kLogApply, "{}", text);
    kept.push_back(std::move(text));
}

}  // namespace

// Has three outcomes. If the LKG cannot be examined, the anchor keeps the deploy's rules and is
// named in `kept`. If an LKG exists, it is loaded. If none exists, the anchor is emptied. Failures
// while emptying are only logged and do not go into `kept`.
void detail::put_back_anchor(PfctlOps& ops, const PfPaths& paths, const std::string& anchor,
                             const std::string& lkg_file, KeptRules& kept) {
    auto present = lkg_present(lkg_file);
    if (!present) {
        keep_deployed(fmt::format("Anchor '{}'", anchor), present.error(), kept);
        return;
    }
    if (*present) {
        load_anchor_lkg(ops, anchor, lkg_file);  // logs what it did
        return;
    }
    // load_anchor takes a file, so an empty file is written and loaded to remove every rule from
    // the anchor.
    const std::string empty = empty_anchor_file(paths, anchor);
    if (auto st = write_rule_file(empty, ""); !st) {
        log::warn(kLogApply, "Failed to empty anchor '{}': {}", anchor, st.error().message);
        return;
    }
    if (auto st = ops.load_anchor(anchor, empty); !st) {
        log::warn(kLogApply, "Failed to empty anchor '{}': {}", anchor, display_pf_error(st.error()));
        return;
    }
    log::info(kLogApply, "Anchor '{}' emptied: no LKG at {}", anchor, lkg_file);
}

// Checks only that the system LKG can be examined. Whether it exists or not, load_main_rules then
// chooses what to load. A load failure is logged but not added to `kept`.
void detail::put_back_main_rules(PfctlOps& ops, const PfPaths& paths, KeptRules& kept) {
    if (auto present = lkg_present(paths.system_lkg); !present) {
        keep_deployed("The main rule set", present.error(), kept);
        return;
    }
    if (auto loaded = load_main_rules(ops, paths); !loaded) {
        log::error(kLogApply, "Failed to put the main rule set back: {}", loaded.error().message);
    }
}

// Renders and writes both files, then checks both before loading either, so a render, write or
// check failure leaves pf unchanged. Only the NAT text is kept as an LKG; the emptied "user"
// anchor gets no copy here.
PfStatus apply_nat(PfctlOps& ops, const PfPaths& paths, const NatData& data) {
    auto text = render_nat_rules(data.rules);
    if (!text) return config_error(text.error().message);

    const std::string nat_file = nat_rule_file(paths, data.incarnation);
    if (auto st = write_rule_file(nat_file, *text); !st) return config_error(st.error().message);
    const std::string flush_file = user_flush_file(paths);
    if (auto st = write_rule_file(flush_file, ""); !st) return config_error(st.error().message);

    if (auto st = ops.check_anchor(paths.nat_anchor, nat_file); !st) return st;
    if (auto st = ops.check_anchor(paths.user_anchor, flush_file); !st) return st;
    if (auto st = ops.load_anchor(paths.nat_anchor, nat_file); !st) return st;
    // The NAT anchor replaces the legacy rules; loading the empty file removes them.
    if (auto st = ops.load_anchor(paths.user_anchor, flush_file); !st) return st;

    // The copy is the rendered text and is not read back from the file. On a failed save only the
    // "nat" anchor is put back; the emptied "user" anchor stays empty.
    return detail::keep_or_put_back({{*text, paths.nat_lkg, "Failed to save NAT LKG"}},
                                    [&](auto& kept) { detail::put_back_anchor(ops, paths, paths.nat_anchor, paths.nat_lkg, kept); });
}

// Works like apply_nat with a single anchor. The file path comes from fip_rule_file and
// data.incarnation.
PfStatus apply_floating_ips(PfctlOps& ops, const PfPaths& paths, const FloatingIpData& data) {
    auto text = render_floating_ips(data);
    if (!text) return config_error(text.error().message);

    // A write or check failure returns before the load, so pf still runs the previous "fip" rules.
    const std::string file = fip_rule_file(paths, data.incarnation);
    if (auto st = write_rule_file(file, *text); !st) return config_error(st.error().message);
    if (auto st = ops.check_anchor(paths.fip_anchor, file); !st) return st;
    if (auto st = ops.load_anchor(paths.fip_anchor, file); !st) return st;

    return detail::keep_or_put_back({{*text, paths.fip_lkg, "Failed to save floating IP LKG"}},
                                    [&](auto& kept) { detail::put_back_anchor(ops, paths, paths.fip_anchor, paths.fip_lkg, kept); });
}

// Validation runs before anything is written. write_user_rules builds the file itself, so the LKG
// copy is read back from that file rather than taken from a rendered text.
PfStatus apply_user_rules(PfctlOps& ops, const PfPaths& paths, const DeployData& data) {
    // Legacy texts go into the rule file as they are; nothing unchecked may reach it.
    if (auto problems = validate_legacy_rules(data)) {
        return config_error(legacy_validation_failed(*problems));
    }
    auto file = write_user_rules(data, paths.user_tmp_prefix);
    if (!file) return config_error(file.error().message);

    if (auto st = ops.check_anchor(paths.user_anchor, *file); !st) return st;
    if (auto st = ops.load_anchor(paths.user_anchor, *file); !st) return st;

    const auto put_back = [&](detail::KeptRules& kept) {
        detail::put_back_anchor(ops, paths, paths.user_anchor, paths.user_lkg, kept);
    };
    auto copy = detail::loaded_file_copy(*file, paths.user_lkg, "user");
    // A read failure triggers the put-back without ever attempting the save, because the anchor
    // cannot be kept without a copy.
    if (!copy) return detail::put_back_after(copy.error(), put_back);
    return detail::keep_or_put_back({std::move(*copy)}, put_back);
}

}  // namespace zelkor::pf
