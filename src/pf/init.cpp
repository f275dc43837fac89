#include "pf/init.hpp"

#include <array>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pf/lkg.hpp"
#include "pf/policy_text.hpp"
#include "pf/targets.hpp"
#include "service/restore.hpp"
#include "utils/freebsd/kernel.hpp"
#include "utils/fs.hpp"
#include "utils/log_text.hpp"
#include "utils/secret_text.hpp"
#include "utils/command.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"
#include "utils/utf8.hpp"

namespace zelkor::pf {

namespace {

// The rule-category anchors restored at start; "auto_service" is rebuilt by its owner.
constexpr std::array<const char*, 4> kRestoredCategories = {"emergency", "system", "shared_pre", "local_gw"};

// Only the second-layout main rule set refers to this anchor.
constexpr std::string_view kV2Marker = "anchor \"local_gw\"";

// Every LKG file of pf: those a save may have left half done.
std::vector<std::string> every_lkg_file(const PfPaths& paths) {
    std::vector<std::string> files{paths.system_lkg,  paths.user_lkg,    paths.nat_lkg,
                                   paths.fip_lkg,     paths.default_lkg, paths.tcp_strict_lkg};
    for (const Category c : kAllCategories) files.push_back(policy_lkg_file(paths, wire_name(c)));
    return files;
}

// The restored main rule set as text; empty when it cannot be read or is not UTF-8.
// pfctl took the file, so it stays where it is whatever its bytes: the text reader would move a
// file that is not UTF-8 aside.
std::string read_rule_text(const std::string& path) {
    auto text = utils::read_own_file(path);
    if (!text || !*text || !utils::is_valid_utf8(**text)) return {};
    return std::move(**text);
}

// An LKG that pfctl's own check refused is damage like any other: it goes aside, and the restore
// fails with where it went; nothing is loaded in its place. A check that could not run (not
// started, cut by its time limit) refused nothing: the LKG stays, and whether it is good is
// unknown. Gives the failure text, logged.
std::string refused_or_unknown(const std::string& file, const PfError& check) {
    const bool refused = check.source && check.source->kind == utils::CommandError::Kind::NonZero;
    if (refused) {
        std::string why = "pfctl refused it: ";
        log::append_visible(why, utils::cut_text(utils::command_error_summary(*check.source), utils::kProgramOutputMax));
        const utils::AsideWatch watch;
        if (utils::move_aside(file, why)) {
            if (const auto moved = watch.at(file)) {
                return service::restore_failed(kLogPf, service::lkg_moved_aside(*moved));
            }
        }
    }
    return service::restore_failed_line(kLogPf, fmt::format("LKG {} left unused, what runs is left as it runs: {}",
                                                            file, display_pf_error(check)));
}

// Loads the main rule set from its LKG copy; false sends the caller to the pass-all fallback,
// which is only for an LKG never saved. An LKG that cannot be examined, was moved aside (now or by
// an earlier start), is refused by pfctl's check or fails to load is the error, fit for the
// status: pf keeps the rules it has, which pass-all would open up.
Result<bool> load_system_lkg(PfctlOps& ops, const std::string& lkg) {
    auto present = lkg_present(lkg);
    if (!present) return fail(service::restore_failed(kLogPf, present.error().message));
    if (!*present) {
        log::info(kLogPf, "System LKG not found at {}", lkg);
        return false;
    }
    if (auto st = ops.check_rules(lkg); !st) {
        log::warn(kLogPf, "System LKG failed syntax check: {}", display_pf_error(st.error()));
        return fail(refused_or_unknown(lkg, st.error()));
    }
    if (auto st = ops.load_rules(lkg); !st) {
        return fail(service::restore_failed_line(
            kLogPf, fmt::format("Failed to load system LKG, what runs is left as it runs: {}", display_pf_error(st.error()))));
    }
    log::info(kLogPf, "Loaded system LKG from {}", lkg);
    return true;
}

// Gives the failure of a user LKG whose rules are unknown (moved aside, unreadable, refused);
// any other is only logged.
std::optional<std::string> load_user_lkg(PfctlOps& ops, const PfPaths& paths) {
    const auto& file = paths.user_lkg;
    const utils::AsideWatch watch;
    auto present = lkg_present(file);
    if (!present) {
        if (watch.at(file)) return service::restore_failed(kLogPf, present.error().message);
        return service::restore_failed(kLogPf, fmt::format("User LKG left as pf has it: {}", present.error().message));
    }
    if (!*present) {
        log::info(kLogPf, "User LKG not found at {}, anchor will be empty", file);
        return std::nullopt;
    }
    if (auto st = ops.check_anchor(paths.user_anchor, file); !st) {
        log::warn(kLogPf, "User LKG failed syntax check: {}", display_pf_error(st.error()));
        return refused_or_unknown(file, st.error());
    }
    if (auto st = ops.load_anchor(paths.user_anchor, file); !st) {
        log::warn(kLogPf, "Failed to load user LKG: {}", display_pf_error(st.error()));
        return std::nullopt;
    }
    log::info(kLogPf, "Loaded user LKG from {}", file);
    return std::nullopt;
}

// What restoring one anchor came to: `failure`, logged, when it was not restored; `unknown` when
// what the anchor should hold is unknown (its LKG moved aside, unreadable or refused), not only
// left unloaded.
struct AnchorRestore {
    std::optional<std::string> failure;
    bool unknown = false;
};

AnchorRestore restore_anchor(PfctlOps& ops, const std::string& anchor, const std::string& file) {
    const utils::AsideWatch watch;
    auto present = lkg_present(file);
    if (!present) {
        // One moved aside is told as every component tells it; one that cannot be read names the anchor.
        if (watch.at(file)) return {service::restore_failed(kLogPf, present.error().message), true};
        return {service::restore_failed(kLogPf, fmt::format("Anchor '{}' left as pf has it: {}", anchor,
                                                            present.error().message)),
                true};
    }
    if (!*present) {
        log::info(kLogPf, "LKG not found at {}, anchor '{}' will be empty", file, anchor);
        return {};
    }
    if (auto st = ops.check_anchor(anchor, file); !st) {
        log::warn(kLogPf, "LKG for anchor '{}' failed syntax check: {}", anchor, display_pf_error(st.error()));
        return {refused_or_unknown(file, st.error()), true};
    }
    if (auto st = ops.load_anchor(anchor, file); !st) {
        auto text = fmt::format("Failed to load LKG for anchor '{}': {}", anchor, display_pf_error(st.error()));
        log::warn(kLogPf, "{}", text);
        return {std::move(text), false};
    }
    log::info(kLogPf, "Loaded LKG for anchor '{}' from {}", anchor, file);
    return {};
}

// Adds a failure to the error of a component restored from several LKG files.
void add_failure(std::optional<std::string>& error, const std::string& failure) {
    error = error ? *error + "; " + failure : failure;
}

Status load_pass_all(PfctlOps& ops, const PfPaths& paths) {
    log::info(kLogPf, "No valid last known good config, using pass-all");
    if (auto st = write_pass_all_rules(paths.pass_all_conf); !st) return fail(st.error());
    if (auto st = ops.check_rules(paths.pass_all_conf); !st) return fail(pf_error_to_error(st.error()));
    if (auto st = ops.load_rules(paths.pass_all_conf); !st) return fail(pf_error_to_error(st.error()));
    return {};
}

}  // namespace

Status SystemPfHost::load_kernel_module(const std::string& name) { return utils::freebsd::load_kernel_module(name); }

Status SystemPfHost::set_sysctl(const std::string& name, std::int32_t value) {
    return utils::freebsd::set_sysctl(name, value);
}

PfStatus SystemPfHost::enable_pf() { return pf::enable_pf(); }

std::optional<std::string> load_anchor_lkg(PfctlOps& ops, const std::string& anchor, const std::string& file) {
    return restore_anchor(ops, anchor, file).failure;
}

Result<bool> load_main_rules(PfctlOps& ops, const PfPaths& paths) {
    auto loaded = load_system_lkg(ops, paths.system_lkg);
    if (!loaded) return tl::unexpected(std::move(loaded.error()));
    if (*loaded) return true;
    if (auto st = load_pass_all(ops, paths); !st) return tl::unexpected(std::move(st.error()));
    return false;
}

Result<PfInitResult> init_pf(PfctlOps& ops, const PfPaths& paths) {
    SystemPfHost host;
    return init_pf(ops, paths, host);
}

Result<PfInitResult> init_pf(PfctlOps& ops, const PfPaths& paths, PfHost& host) {
    if (auto st = host.load_kernel_module("pf"); !st) return fail(st.error());
    if (auto st = host.set_sysctl("net.inet.ip.forwarding", 1); !st) return fail(st.error());
    if (auto st = host.enable_pf(); !st) return fail(pf_error_to_error(st.error()));

    // The files loaded below are one set again, whatever a crash during a save left; one whose set
    // could not be settled holds a text of a set never whole, and nothing is loaded from it.
    const auto unsettled = settle_interrupted_lkg_save(every_lkg_file(paths));
    const auto unsettled_anchor = [&](const std::string& anchor, const std::string& file) -> std::optional<std::string> {
        const auto it = unsettled.find(file);
        if (it == unsettled.end()) return std::nullopt;
        return service::restore_failed(kLogPf, fmt::format("Anchor '{}' left as pf has it: {}", anchor, it->second));
    };
    PfInitResult result;
    // Failures of the anchors but "fip" are logged and leave them as pf had them; one whose LKG
    // is unknown (moved aside, unreadable, refused) fails its component's restore.
    const auto restore = [&](const std::string& anchor, const std::string& file, std::optional<std::string>& error) {
        if (auto left = unsettled_anchor(anchor, file)) return add_failure(error, *left);
        auto restored = restore_anchor(ops, anchor, file);
        if (restored.failure && restored.unknown) add_failure(error, *restored.failure);
    };
    const auto restore_fip = [&]() -> std::optional<std::string> {
        if (auto left = unsettled_anchor(paths.fip_anchor, paths.fip_lkg)) return left;
        return load_anchor_lkg(ops, paths.fip_anchor, paths.fip_lkg);
    };
    const auto system_unsettled = unsettled.find(paths.system_lkg);
    auto loaded = system_unsettled != unsettled.end()
                      ? Result<bool>(fail(service::restore_failed(kLogPf, system_unsettled->second)))
                      : load_system_lkg(ops, paths.system_lkg);
    if (!loaded) {
        // A main rule set that cannot be told tells nothing of what pf runs: pf keeps its rules and
        // anchors, which pass-all would open up. The anchors of NAT and floating IPs are restored
        // on their own, or fail their components: their LKGs are theirs, whichever rule set runs.
        result.fw_error = loaded.error().message;
        restore(paths.nat_anchor, paths.nat_lkg, result.nat_error);
        result.fip_error = restore_fip();
        log::warn(kLogPf, "PF initialized without its main rule set: pf keeps the rules it has");
        return result;
    }
    if (!*loaded) {
        if (auto st = load_pass_all(ops, paths); !st) return tl::unexpected(std::move(st.error()));
        return result;
    }

    result.is_v2 = read_rule_text(paths.system_lkg).find(kV2Marker) != std::string::npos;
    if (result.is_v2) {
        for (const char* category : kRestoredCategories) {
            restore(category, policy_lkg_file(paths, category), result.fw_error);
        }
        restore(paths.tcp_strict_anchor, paths.tcp_strict_lkg, result.fw_error);
        restore(paths.default_anchor, paths.default_lkg, result.fw_error);
        restore(paths.nat_anchor, paths.nat_lkg, result.nat_error);
        result.fip_error = restore_fip();
    } else {
        result.fw_error = unsettled_anchor(paths.user_anchor, paths.user_lkg);
        if (!result.fw_error) result.fw_error = load_user_lkg(ops, paths);
    }
    log::info(kLogPf, "PF initialized with last known good config (v2: {})", result.is_v2);
    return result;
}

}  // namespace zelkor::pf
