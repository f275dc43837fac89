#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "ha/ha.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace zelkor::ha {

std::vector<std::string> build_carp_alias_removal_args(const CarpVhid& v) { return {v.iface, "inet", v.vip, "-alias"}; }

std::vector<std::string> build_carp_alias_args(const CarpVhid& v) {
    return {v.iface,  "vhid", std::to_string(v.vhid), "advskew", std::to_string(v.advskew), "advbase",
            std::to_string(v.advbase), "pass", v.pass, "alias", v.vip};
}

std::vector<std::vector<std::string>> build_pfsync_commands(const HaConfig& config) {
    std::vector<std::vector<std::string>> out;
    out.push_back({"pfsync0", "syncdev", config.pfsync.syncdev});
    if (config.pfsync.syncpeer) {
        out.push_back({"pfsync0", "syncpeer", config.pfsync.syncpeer->to_string()});
    } else {
        out.push_back({"pfsync0", "-syncpeer"});
    }
    out.push_back({"pfsync0", "up"});
    return out;
}

HaResult<std::optional<HaConfig>> read_ha_lkg(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return std::optional<HaConfig>{};
    auto text = utils::read_text_file(path);
    if (!text) return tl::unexpected(HaError::lkg(fmt::format("Failed to read {}: {}", path, text.error().message)));
    auto config = parse_ha_lkg_text(*text);
    if (!config) return tl::unexpected(HaError::lkg(fmt::format("Failed to parse {}: {}", path, config.error())));
    return std::optional<HaConfig>(std::move(*config));
}

namespace {

// Removes the addresses `config` is about to create; an address that is not there is the usual
// case, so this is not worth more than a debug line.
void clear_addresses(HaSystemOps& ops, const HaConfig& config) {
    for (const auto& v : config.carp) {
        if (auto removed = ops.run_ifconfig(build_carp_alias_removal_args(v)); !removed) {
            log::debug(kLogHa, "No CARP alias to remove for vhid {} on {}: {}", v.vhid, v.iface,
                       display_ha_error(removed.error()));
        }
    }
}

// Applies the set the LKG holds again after an apply over it failed half way: its aliases were
// torn down and the new set is partly in place, a state that neither configuration describes.
// Best effort: every step is tried and each failure logged, so as much of the set as the host
// takes comes back. The LKG file still holds this set, so it is not written.
void restore_previous(HaSystemOps& ops, const HaConfig& previous) {
    std::size_t failures = 0;
    const auto attempt = [&](const HaResult<void>& done) {
        if (done) return;
        ++failures;
        log::error(kLogHa, "Failed to restore the previous HA configuration: {}", display_ha_error(done.error()));
    };
    const auto drop_output = [](HaResult<std::string> ran) -> HaResult<void> {
        if (!ran) return tl::unexpected(std::move(ran.error()));
        return {};
    };
    clear_addresses(ops, previous);
    for (const auto& args : build_pfsync_commands(previous)) attempt(drop_output(ops.run_ifconfig(args)));
    for (const auto& v : previous.carp) attempt(drop_output(ops.run_ifconfig(build_carp_alias_args(v))));
    attempt(ops.set_carp_preempt(previous.failover_mode == FailoverMode::Preemptive ? 1 : 0));
    if (failures == 0) log::info(kLogHa, "Previous HA configuration restored: {} vhid(s)", previous.carp.size());
}

}  // namespace

HaResult<std::string> apply_ha(HaSystemOps& ops, const std::string& lkg_path, const HaConfig& config) {
    if (auto loaded = ops.load_ha_modules(); !loaded) return tl::unexpected(std::move(loaded.error()));

    // The set this call tears down, and puts back when it fails; none when the LKG is missing or
    // unreadable, as nothing of an unknown set is torn down.
    std::optional<HaConfig> previous;
    if (auto lkg = read_ha_lkg(lkg_path); !lkg) {
        log::warn(kLogHa, "HA LKG is unreadable, aliases of the previous set are left in the kernel: {}",
                  display_ha_error(lkg.error()));
    } else if (!*lkg) {
        log::debug(kLogHa, "No HA LKG to tear down");
    } else {
        previous = std::move(**lkg);
        for (const auto& v : previous->carp) {
            if (auto removed = ops.run_ifconfig(build_carp_alias_removal_args(v)); !removed) {
                log::warn(kLogHa, "Failed to remove old CARP alias vhid {} on {}: {}", v.vhid, v.iface,
                          display_ha_error(removed.error()));
            }
        }
    }
    clear_addresses(ops, config);

    // On a failure the aliases this call created go again, so no address the controller did not
    // ask for keeps advertising, and the previous set comes back. The reply is the failure itself.
    std::vector<const CarpVhid*> created;
    auto fail = [&](HaError err) -> HaResult<std::string> {
        for (auto it = created.rbegin(); it != created.rend(); ++it) {
            const CarpVhid& v = **it;
            if (auto removed = ops.run_ifconfig(build_carp_alias_removal_args(v)); !removed) {
                log::warn(kLogHa, "Failed to remove CARP alias vhid {} on {} after a failed apply: {}", v.vhid, v.iface,
                          display_ha_error(removed.error()));
            }
        }
        if (previous) {
            log::warn(kLogHa, "Restoring the previous HA configuration from {} after a failed apply: {}", lkg_path,
                      display_ha_error(err));
            restore_previous(ops, *previous);
        }
        return tl::unexpected(std::move(err));
    };

    for (const auto& args : build_pfsync_commands(config)) {
        if (auto ran = ops.run_ifconfig(args); !ran) return fail(std::move(ran.error()));
    }
    for (const auto& v : config.carp) {
        if (auto ran = ops.run_ifconfig(build_carp_alias_args(v)); !ran) return fail(std::move(ran.error()));
        created.push_back(&v);
    }
    const std::int32_t preempt = config.failover_mode == FailoverMode::Preemptive ? 1 : 0;
    if (auto set = ops.set_carp_preempt(preempt); !set) return fail(std::move(set.error()));

    // The password is in the file: it is never readable by anyone but root. A failed save left
    // the file as it was, holding the previous set, which is why that set is what comes back.
    if (auto saved = utils::write_atomic_with_mode(lkg_path, write_ha_lkg_text(config), 0600); !saved) {
        return fail(HaError::lkg(fmt::format("Failed to {}", saved.error().message)));
    }
    log::info(kLogHa, "HA LKG saved to {}", lkg_path);
    return std::string("Deploy HA done");
}

HaInitOutcome init_ha(HaSystemOps& ops, const std::string& lkg_path) {
    if (auto demotion = ops.read_carp_demotion(); demotion && *demotion != 0) {
        log::info(kLogHa, "CARP demotion counter is {} at startup (kernel/pfsync contributions are not compensated)",
                  *demotion);
    }
    auto lkg = read_ha_lkg(lkg_path);
    if (!lkg) {
        auto text = fmt::format("HA LKG is present but unusable: {}", display_ha_error(lkg.error()));
        log::warn(kLogHa, "{}", text);
        return text;
    }
    if (!*lkg) {
        log::info(kLogHa, "No HA configuration to restore");
        return std::monostate{};
    }
    if (auto applied = apply_ha(ops, lkg_path, **lkg); !applied) {
        auto text = fmt::format("Failed to restore HA configuration: {}", display_ha_error(applied.error()));
        log::warn(kLogHa, "{}", text);
        return text;
    }
    log::info(kLogHa, "Restored HA configuration from LKG: {} vhid(s)", (*lkg)->carp.size());
    return std::move(**lkg);
}

}  // namespace zelkor::ha
