#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "ha/ha.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace zelkor::ha {

std::string ha_intent_path(const std::string& lkg_path) {
    const auto slash = lkg_path.rfind('/');
    return (slash == std::string::npos ? std::string() : lkg_path.substr(0, slash + 1)) + "ha-intent.json";
}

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

// {"carp": [{"vhid", "iface", "vip"}]}: what identifies an alias, never its password.
std::string write_intent_text(const HaConfig& config) {
    auto carp = nlohmann::json::array();
    for (const auto& v : config.carp) carp.push_back({{"vhid", v.vhid}, {"iface", v.iface}, {"vip", v.vip}});
    return nlohmann::json{{"carp", std::move(carp)}}.dump(2);
}

// The aliases of a record, each checked as a deploy checks it: nothing unchecked from a file
// reaches ifconfig.
tl::expected<std::vector<CarpVhid>, std::string> parse_intent_text(const std::string& text) {
    std::vector<CarpVhid> out;
    try {
        const auto doc = nlohmann::json::parse(text);
        for (const auto& e : doc.at("carp")) {
            CarpVhid v;
            v.vhid = e.at("vhid").get<std::uint8_t>();
            v.iface = e.at("iface").get<std::string>();
            v.vip = e.at("vip").get<std::string>();
            if (!utils::validate_interface_name(v.iface)) return tl::unexpected("invalid interface " + v.iface);
            const auto slash = v.vip.find('/');
            if (slash == std::string::npos || !json::Ipv4Address::parse(std::string_view(v.vip).substr(0, slash)) ||
                !utils::parse_unsigned(std::string_view(v.vip).substr(slash + 1), 32)) {
                return tl::unexpected("invalid vip " + v.vip);
            }
            out.push_back(std::move(v));
        }
    } catch (const std::exception& e) {
        return tl::unexpected(std::string(e.what()));
    }
    return out;
}

void remove_intent(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        log::warn(kLogHa, "Failed to remove {}: {}", path, errno_text(errno));
    }
}

// An alias removal that failed only because the address is not there.
bool alias_was_absent(const HaError& e) {
    return e.kind == HaError::Kind::Ifconfig && e.text.find("Can't assign requested address") != std::string::npos;
}

// After an apply that never ended (the daemon died during it): removes the aliases of its record
// that the LKG does not hold, so that the restore after it leaves exactly the LKG's aliases. The
// record goes when nothing is left to do; otherwise it stays for the next start and the text of
// what could not be done comes back. Nothing outside the record is touched.
std::optional<std::string> clear_interrupted_apply(HaSystemOps& ops, const std::string& lkg_path) {
    const std::string intent_path = ha_intent_path(lkg_path);
    struct stat st {};
    if (::stat(intent_path.c_str(), &st) != 0 && errno == ENOENT) return std::nullopt;
    const auto failed = [](std::string why) {
        auto text = fmt::format("CARP aliases of an interrupted apply not removed: {}", why);
        log::error(kLogHa, "{}", text);
        return std::optional<std::string>(std::move(text));
    };
    auto text = utils::read_text_file(intent_path);
    if (!text) return failed(fmt::format("Failed to read {}: {}", intent_path, text.error().message));
    auto intent = parse_intent_text(*text);
    if (!intent) return failed(fmt::format("Failed to parse {}: {}", intent_path, intent.error()));
    auto lkg = read_ha_lkg(lkg_path);
    // Which of them the restore will own is unknown: none is removed.
    if (!lkg) return failed(display_ha_error(lkg.error()));
    const auto in_lkg = [&](const CarpVhid& v) {
        if (!*lkg) return false;
        for (const auto& k : (*lkg)->carp) {
            if (k.iface == v.iface && k.vip == v.vip) return true;
        }
        return false;
    };

    log::info(kLogHa, "An HA apply did not end ({} found); removing its CARP aliases that the LKG does not hold",
              intent_path);
    std::vector<std::string> errors;
    for (const auto& v : *intent) {
        if (in_lkg(v)) continue;
        auto removed = ops.run_ifconfig(build_carp_alias_removal_args(v));
        if (removed) {
            log::info(kLogHa, "Removed CARP alias vhid {} on {} of the interrupted apply", v.vhid, v.iface);
        } else if (alias_was_absent(removed.error())) {
            log::debug(kLogHa, "CARP alias vhid {} on {} of the interrupted apply is not there", v.vhid, v.iface);
        } else {
            errors.push_back(display_ha_error(removed.error()));
        }
    }
    if (!errors.empty()) return failed(fmt::format("{}", fmt::join(errors, "; ")));
    remove_intent(intent_path);
    return std::nullopt;
}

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

    // Recorded before any alias changes, so that a daemon that dies from here on leaves a start
    // that knows which aliases may be on the host besides the LKG's.
    const std::string intent_path = ha_intent_path(lkg_path);
    if (auto recorded = utils::write_atomic_with_mode(intent_path, write_intent_text(config), 0600); !recorded) {
        return tl::unexpected(HaError::lkg(fmt::format("Failed to {}", recorded.error().message)));
    }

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
        remove_intent(intent_path);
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
    remove_intent(intent_path);
    return std::string("Deploy HA done");
}

HaInitOutcome init_ha(HaSystemOps& ops, const std::string& lkg_path) {
    if (auto demotion = ops.read_carp_demotion(); demotion && *demotion != 0) {
        log::info(kLogHa, "CARP demotion counter is {} at startup (kernel/pfsync contributions are not compensated)",
                  *demotion);
    }
    auto uncleared = clear_interrupted_apply(ops, lkg_path);
    const auto with_uncleared = [&](std::string text) {
        if (uncleared) text += "; " + *uncleared;
        return std::optional<std::string>(std::move(text));
    };
    auto lkg = read_ha_lkg(lkg_path);
    if (!lkg) {
        auto text = fmt::format("HA LKG is present but unusable: {}", display_ha_error(lkg.error()));
        log::warn(kLogHa, "{}", text);
        return {std::nullopt, with_uncleared(std::move(text))};
    }
    if (!*lkg) {
        log::info(kLogHa, "No HA configuration to restore");
        return {std::nullopt, uncleared};
    }
    if (auto applied = apply_ha(ops, lkg_path, **lkg); !applied) {
        auto text = fmt::format("Failed to restore HA configuration: {}", display_ha_error(applied.error()));
        log::warn(kLogHa, "{}", text);
        return {std::nullopt, with_uncleared(std::move(text))};
    }
    log::info(kLogHa, "Restored HA configuration from LKG: {} vhid(s)", (*lkg)->carp.size());
    return {std::move(**lkg), uncleared};
}

}  // namespace zelkor::ha
