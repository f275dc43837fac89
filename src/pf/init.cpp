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

// What a restore of one LKG file meets when it finds none: nothing, or the failure of a restore
// whose LKG was moved aside, logged and fit for the component's status.
std::optional<std::string> failure_if_moved_aside(const utils::AsideWatch& watch, const std::string& file) {
    const auto moved = watch.at(file);
    if (!moved) return std::nullopt;
    return service::restore_failed(kLogPf, service::lkg_moved_aside(*moved));
}

// Loads the main rule set from its LKG copy; false sends the caller to the pass-all fallback. An
// LKG that cannot be examined is the error: pf keeps the rules it has.
Result<bool> load_system_lkg(PfctlOps& ops, const std::string& lkg) {
    const utils::AsideWatch watch;
    auto present = lkg_present(lkg);
    if (!present) return tl::unexpected(std::move(present.error()));
    if (!*present) {
        if (!watch.at(lkg)) log::info(kLogPf, "System LKG not found at {}", lkg);
        return false;
    }
    if (auto st = ops.check_rules(lkg); !st) {
        log::warn(kLogPf, "System LKG failed syntax check: {}", display_pf_error(st.error()));
        return false;
    }
    if (auto st = ops.load_rules(lkg); !st) {
        log::warn(kLogPf, "Failed to load system LKG: {}", display_pf_error(st.error()));
        return false;
    }
    log::info(kLogPf, "Loaded system LKG from {}", lkg);
    return true;
}

// Gives the failure of a user LKG that was moved aside; any other is only logged.
std::optional<std::string> load_user_lkg(PfctlOps& ops, const PfPaths& paths) {
    const auto& file = paths.user_lkg;
    const utils::AsideWatch watch;
    auto present = lkg_present(file);
    if (!present) {
        log::warn(kLogPf, "User LKG left as pf has it: {}", present.error().message);
        return std::nullopt;
    }
    if (!*present) {
        if (auto moved = failure_if_moved_aside(watch, file)) return moved;
        log::info(kLogPf, "User LKG not found at {}, anchor will be empty", file);
        return std::nullopt;
    }
    if (auto st = ops.check_anchor(paths.user_anchor, file); !st) {
        log::warn(kLogPf, "User LKG failed syntax check: {}", display_pf_error(st.error()));
        return std::nullopt;
    }
    if (auto st = ops.load_anchor(paths.user_anchor, file); !st) {
        log::warn(kLogPf, "Failed to load user LKG: {}", display_pf_error(st.error()));
        return std::nullopt;
    }
    log::info(kLogPf, "Loaded user LKG from {}", file);
    return std::nullopt;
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
    const utils::AsideWatch watch;
    auto present = lkg_present(file);
    if (!present) {
        auto text = fmt::format("Anchor '{}' left as pf has it: {}", anchor, present.error().message);
        log::warn(kLogPf, "{}", text);
        return text;
    }
    if (!*present) {
        if (auto moved = failure_if_moved_aside(watch, file)) return moved;
        log::info(kLogPf, "LKG not found at {}, anchor '{}' will be empty", file, anchor);
        return std::nullopt;
    }
    if (auto st = ops.check_anchor(anchor, file); !st) {
        auto text = fmt::format("LKG for anchor '{}' failed syntax check: {}", anchor, display_pf_error(st.error()));
        log::warn(kLogPf, "{}", text);
        return text;
    }
    if (auto st = ops.load_anchor(anchor, file); !st) {
        auto text = fmt::format("Failed to load LKG for anchor '{}': {}", anchor, display_pf_error(st.error()));
        log::warn(kLogPf, "{}", text);
        return text;
    }
    log::info(kLogPf, "Loaded LKG for anchor '{}' from {}", anchor, file);
    return std::nullopt;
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

    // The files loaded below are one set again, whatever a crash during a save left.
    settle_interrupted_lkg_save(every_lkg_file(paths));
    PfInitResult result;
    const utils::AsideWatch watch;
    auto loaded = load_system_lkg(ops, paths.system_lkg);
    if (!loaded) return tl::unexpected(std::move(loaded.error()));
    if (!*loaded) {
        // A main rule set moved aside tells nothing of what pf runs: pf keeps its rules and anchors,
        // which pass-all would open up.
        if (auto moved = failure_if_moved_aside(watch, paths.system_lkg)) {
            result.fw_error = std::move(moved);
            return result;
        }
        if (auto st = load_pass_all(ops, paths); !st) return tl::unexpected(std::move(st.error()));
        return result;
    }

    result.is_v2 = read_rule_text(paths.system_lkg).find(kV2Marker) != std::string::npos;
    if (result.is_v2) {
        // Failures of the anchors but "fip" are logged and leave them as pf had them; one whose LKG
        // was moved aside fails its component's restore.
        const auto restore = [&](const std::string& anchor, const std::string& file,
                                 std::optional<std::string>& error) {
            auto failed = load_anchor_lkg(ops, anchor, file);
            if (failed && watch.at(file)) add_failure(error, *failed);
        };
        for (const char* category : kRestoredCategories) {
            restore(category, policy_lkg_file(paths, category), result.fw_error);
        }
        restore(paths.tcp_strict_anchor, paths.tcp_strict_lkg, result.fw_error);
        restore(paths.default_anchor, paths.default_lkg, result.fw_error);
        restore(paths.nat_anchor, paths.nat_lkg, result.nat_error);
        result.fip_error = load_anchor_lkg(ops, paths.fip_anchor, paths.fip_lkg);
    } else {
        result.fw_error = load_user_lkg(ops, paths);
    }
    log::info(kLogPf, "PF initialized with last known good config (v2: {})", result.is_v2);
    return result;
}

}  // namespace zelkor::pf
