#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ha/ha.hpp"
#include "service/intent.hpp"
#include "service/restore.hpp"
#include "utils/deadline.hpp"
#include "utils/fs.hpp"
#include "utils/secret_text.hpp"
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
    // An LKG moved aside, by this read or an earlier one, is no absent one: the set it held may
    // stand in the kernel.
    const utils::AsideWatch watch;
    auto text = utils::read_text_file_if_present(path);
    if (!text) return tl::unexpected(HaError::lkg(fmt::format("Failed to read {}: {}", path, text.error().message)));
    if (const auto moved = watch.at(path)) {
        return tl::unexpected(HaError::lkg(
            fmt::format("Failed to read {}: {}; it was moved aside as {}", path, moved->why, moved->aside)));
    }
    if (!*text) return std::optional<HaConfig>{};
    auto config = parse_ha_lkg_text(**text);
    if (!config) return tl::unexpected(HaError::lkg(fmt::format("Failed to parse {}: {}", path, config.error())));
    return std::optional<HaConfig>(std::move(*config));
}

namespace {

// The same alias: the address on the interface, whatever its vhid and password.
bool same_alias(const CarpVhid& a, const CarpVhid& b) { return a.iface == b.iface && a.vip == b.vip; }

// {"carp": [{"vhid", "iface", "vip"}]}: what identifies an alias, never its password.
std::string write_intent_text(const std::vector<CarpVhid>& aliases) {
    auto carp = nlohmann::json::array();
    for (const auto& v : aliases) carp.push_back({{"vhid", v.vhid}, {"iface", v.iface}, {"vip", v.vip}});
    return nlohmann::json{{"carp", std::move(carp)}}.dump(2);
}

// The aliases of a record's text, each checked as a deploy checks it: nothing unchecked from a
// file reaches ifconfig.
tl::expected<std::vector<CarpVhid>, std::string> parse_intent_text(const std::string& text) {
    std::vector<CarpVhid> out;
    try {
        const auto doc = nlohmann::json::parse(text);
        for (const auto& e : doc.at("carp")) {
            CarpVhid v;
            v.vhid = e.at("vhid").get<std::uint8_t>();
            v.iface = e.at("iface").get<std::string>();
            v.vip = e.at("vip").get<std::string>();
            if (!utils::validate_interface_name(v.iface)) {
                return tl::unexpected("invalid interface " + utils::shown_value(v.iface));
            }
            const auto slash = v.vip.find('/');
            if (slash == std::string::npos || !json::Ipv4Address::parse(std::string_view(v.vip).substr(0, slash)) ||
                !utils::parse_unsigned(std::string_view(v.vip).substr(slash + 1), 32)) {
                return tl::unexpected("invalid vip " + utils::shown_value(v.vip));
            }
            out.push_back(std::move(v));
        }
    } catch (const std::exception& e) {
        return tl::unexpected(std::string(e.what()));
    }
    return out;
}

// An alias removal that failed only because the address is not there, or because its interface
// is gone (with it every address it had).
bool alias_was_absent(const HaError& e, const CarpVhid& v) {
    if (e.kind != HaError::Kind::Ifconfig) return false;
    return e.text.find("Can't assign requested address") != std::string::npos ||
           e.text.find(fmt::format("interface {} does not exist", v.iface)) != std::string::npos;
}

// The time the work had, which a stop may have cut short of its budget.
std::string out_of_time_text(const utils::Deadline& deadline) {
    return fmt::format("HA apply did not end within {}s", deadline.had_seconds());
}

tl::expected<std::vector<CarpVhid>, std::string> read_alias_record(const std::string& path) {
    auto text = utils::read_text_file_if_present(path);
    if (!text) return tl::unexpected(fmt::format("Failed to read {}: {}", path, text.error().message));
    if (!*text) return std::vector<CarpVhid>{};
    auto aliases = parse_intent_text(**text);
    if (!aliases) return tl::unexpected(fmt::format("Failed to parse {}: {}", path, aliases.error()));
    return std::move(*aliases);
}

// The CARP aliases an apply is creating. The password is not in the record, yet it is never
// readable by anyone but root, as the LKG beside it.
using AliasRecord = service::IntentRecord<CarpVhid>;
constexpr AliasRecord::Form kAliasRecord{
    .log_target = kLogHa,
    .file_name = "ha-intent.json",
    .mode = 0600,
    .same = same_alias,
    .write_text = write_intent_text,
    .read = read_alias_record,
    .not_cleared = [](const std::string& why) {
        return fmt::format("CARP aliases of an interrupted apply not removed: {}", why);
    },
    .log_clearing = [](const std::string& path) {
        log::info(kLogHa, "An HA apply did not end ({} found); removing its CARP aliases that the LKG does not hold",
                  path);
    },
    .out_of_time = out_of_time_text,
};

// Removes the aliases of a left record that the LKG does not hold; an alias already gone, or on
// an interface that is gone, counts as removed.
AliasRecord::Left clear_left_intent(HaSystemOps& ops, const AliasRecord& record, const std::string& lkg_path,
                                    const utils::CommandBudget& budget) {
    const auto lkg_aliases = [&]() -> tl::expected<std::vector<CarpVhid>, std::string> {
        auto lkg = read_ha_lkg(lkg_path);
        if (!lkg) return tl::unexpected(display_ha_error(lkg.error()));
        return *lkg ? (*lkg)->carp : std::vector<CarpVhid>{};
    };
    const auto remove_alias = [&](const CarpVhid& v, std::chrono::nanoseconds limit) -> std::optional<std::string> {
        auto removed = ops.run_ifconfig(build_carp_alias_removal_args(v), limit);
        if (removed) {
            log::info(kLogHa, "Removed CARP alias vhid {} on {} of the interrupted apply", v.vhid, v.iface);
        } else if (alias_was_absent(removed.error(), v)) {
            log::debug(kLogHa, "CARP alias vhid {} on {} of the interrupted apply is not there", v.vhid, v.iface);
        } else {
            return display_ha_error(removed.error());
        }
        return std::nullopt;
    };
    return record.clear_left(lkg_aliases, remove_alias, budget);
}

// Removes the addresses `config` is about to create; an address that is not there is the usual
// case, so this is not worth more than a debug line.
void clear_addresses(HaSystemOps& ops, const HaConfig& config, const utils::Deadline& deadline) {
    for (const auto& v : config.carp) {
        if (deadline.passed()) return;
        if (auto removed = ops.run_ifconfig(build_carp_alias_removal_args(v), deadline.command_limit()); !removed) {
            log::debug(kLogHa, "No CARP alias to remove for vhid {} on {}: {}", v.vhid, v.iface,
                       display_ha_error(removed.error()));
        }
    }
}

// The commands of applying `config` over a host where `torn_down` aliases stand: their removal,
// the new addresses cleared, pfsync, the new aliases and the preemption switch.
std::size_t apply_commands(const HaConfig& config, std::size_t torn_down) {
    return torn_down + 2 * config.carp.size() + build_pfsync_commands(config).size() + 1;
}

// Applies the set the LKG holds again after an apply over it failed half way: its aliases were
// torn down and the new set is partly in place, a state that neither configuration describes.
// Every step is tried while the deadline allows and each failure logged, so as much of the set as
// the host takes comes back; true only when all of it did. The LKG file still holds this set, so
// it is not written.
bool reapply_previous_set(HaSystemOps& ops, const HaConfig& previous, const utils::Deadline& deadline) {
    std::size_t failures = 0;
    const auto attempt = [&](const auto& step) {
        if (deadline.passed()) {
            if (failures++ == 0) {
                log::error(kLogHa, "Failed to restore the previous HA configuration: {}", out_of_time_text(deadline));
            }
            return;
        }
        const HaResult<void> done = step();
        if (done) return;
        ++failures;
        log::error(kLogHa, "Failed to restore the previous HA configuration: {}", display_ha_error(done.error()));
    };
    const auto ifconfig = [&](const std::vector<std::string>& args) {
        return [&ops, &deadline, args]() -> HaResult<void> {
            auto ran = ops.run_ifconfig(args, deadline.command_limit());
            if (!ran) return tl::unexpected(std::move(ran.error()));
            return {};
        };
    };
    clear_addresses(ops, previous, deadline);
    for (const auto& args : build_pfsync_commands(previous)) attempt(ifconfig(args));
    for (const auto& v : previous.carp) attempt(ifconfig(build_carp_alias_args(v)));
    attempt([&] { return ops.set_carp_preempt(previous.failover_mode == FailoverMode::Preemptive ? 1 : 0,
                                              deadline.command_limit()); });
    if (failures == 0) log::info(kLogHa, "Previous HA configuration restored: {} vhid(s)", previous.carp.size());
    return failures == 0;
}

// The apply, with what an earlier record left already taken out when `cleared` is given.
HaResult<std::string> apply_within(HaSystemOps& ops, const std::string& lkg_path, const HaConfig& config,
                                   const utils::CommandBudget& budget, const AliasRecord::Left* cleared) {
    // Two modules, one kldload each.
    const utils::Deadline loading = budget.forward(2);
    if (loading.passed()) return tl::unexpected(HaError::out_of_time(out_of_time_text(loading)));
    if (auto loaded = ops.load_ha_modules(loading.command_limit()); !loaded) return tl::unexpected(std::move(loaded.error()));

    // What an earlier apply could not undo is taken out first; what still stays is carried in
    // this apply's record, so it is never forgotten.
    const AliasRecord record(kAliasRecord, lkg_path);
    const AliasRecord::Left left = cleared ? *cleared : clear_left_intent(ops, record, lkg_path, budget);
    const std::vector<CarpVhid> still_left = record.beyond(left, config.carp);

    // Recorded before any alias changes, so that a daemon that dies from here on leaves a start
    // that knows which aliases may be on the host besides the LKG's.
    // A start-up restore (`cleared`) leaves a record it could not read as it is: it changes no
    // alias beyond the LKG's, which the LKG names, and a record of its own over that one would
    // forget what it holds. Only a deploy replaces it.
    const bool record_stays = cleared && cleared->unknown;
    const auto writer = cleared ? AliasRecord::Writer::Restore : AliasRecord::Writer::Deploy;
    if (!record_stays) {
        if (auto recorded = record.write(record.to_record(left, config.carp), writer); !recorded) {
            return tl::unexpected(HaError::lkg(fmt::format("Failed to {}", recorded.error().message)));
        }
    }

    // On a failure the aliases this call created go again, so no address the controller did not
    // ask for keeps advertising, and the previous set is applied again. The reply is the failure
    // itself; the record stays unless the host is back where the LKG says.
    std::optional<HaConfig> previous;
    auto lkg = read_ha_lkg(lkg_path);
    if (lkg && *lkg) previous = std::move(**lkg);
    // The changes; the putting back has time of its own.
    const utils::Deadline forward = budget.forward(apply_commands(config, previous ? previous->carp.size() : 0));
    std::vector<const CarpVhid*> created;
    const CarpVhid* uncertain = nullptr;  // an alias whose command was cut by its time limit
    auto put_back_and_fail = [&](HaError err) -> HaResult<std::string> {
        const utils::PuttingBack putting_back;
        bool complete = true;
        if (uncertain) created.push_back(uncertain);
        if (!lkg && !created.empty()) {
            // Which aliases served before is unknown: what this call set may be them (the same
            // addresses), so none of it is taken down. The record keeps it known to the next deploy.
            log::warn(kLogHa, "HA LKG is unreadable: the CARP aliases of the failed apply are left in the kernel, as "
                              "the previous set may have held them");
            complete = false;
            created.clear();
        }
        // This call's aliases removed, then the previous set applied again.
        const utils::Deadline deadline =
            budget.put_back(created.size() + (previous ? apply_commands(*previous, 0) : 0));
        for (auto it = created.rbegin(); it != created.rend(); ++it) {
            const CarpVhid& v = **it;
            if (deadline.passed()) {
                complete = false;
                break;
            }
            auto removed = ops.run_ifconfig(build_carp_alias_removal_args(v), deadline.command_limit());
            if (!removed && !alias_was_absent(removed.error(), v)) {
                complete = false;
                log::warn(kLogHa, "Failed to remove CARP alias vhid {} on {} after a failed apply: {}", v.vhid, v.iface,
                          display_ha_error(removed.error()));
            }
        }
        if (previous) {
            log::warn(kLogHa, "Restoring the previous HA configuration from {} after a failed apply: {}", lkg_path,
                      display_ha_error(err));
            complete = reapply_previous_set(ops, *previous, deadline) && complete;
        }
        if (record_stays) {
            // Left as the start found it.
        } else if (complete) {
            record.keep(left.entries);
        } else {
            log::warn(kLogHa, "{} kept for the next start: the host is not back to the previous HA configuration",
                      record.path());
        }
        return tl::unexpected(std::move(err));
    };
    const auto error_if_late = [&]() -> std::optional<HaError> {
        if (forward.passed()) return HaError::out_of_time(out_of_time_text(forward));
        return std::nullopt;
    };

    // The set this call tears down, and puts back when it fails; none when the LKG is missing or
    // unreadable, as nothing of an unknown set is torn down.
    if (!lkg) {
        log::warn(kLogHa, "HA LKG is unreadable, aliases of the previous set are left in the kernel: {}",
                  display_ha_error(lkg.error()));
    } else if (!previous) {
        log::debug(kLogHa, "No HA LKG to tear down");
    } else {
        for (const auto& v : previous->carp) {
            if (auto late = error_if_late()) return put_back_and_fail(std::move(*late));
            if (auto removed = ops.run_ifconfig(build_carp_alias_removal_args(v), forward.command_limit()); !removed) {
                log::warn(kLogHa, "Failed to remove old CARP alias vhid {} on {}: {}", v.vhid, v.iface,
                          display_ha_error(removed.error()));
            }
        }
    }
    clear_addresses(ops, config, forward);

    for (const auto& args : build_pfsync_commands(config)) {
        if (auto late = error_if_late()) return put_back_and_fail(std::move(*late));
        if (auto ran = ops.run_ifconfig(args, forward.command_limit()); !ran) {
            return put_back_and_fail(std::move(ran.error()));
        }
    }
    for (const auto& v : config.carp) {
        if (auto late = error_if_late()) return put_back_and_fail(std::move(*late));
        auto ran = ops.run_ifconfig(build_carp_alias_args(v), forward.command_limit());
        if (!ran) {
            // A command cut by its time limit, or killed by a stop, may have done its work first.
            const std::string& said = ran.error().text;
            if (forward.passed() || said.find("timed out after") != std::string::npos ||
                said.find("failed (code -1)") != std::string::npos) {
                uncertain = &v;
            }
            return put_back_and_fail(std::move(ran.error()));
        }
        created.push_back(&v);
    }
    if (auto late = error_if_late()) return put_back_and_fail(std::move(*late));
    const std::int32_t preempt = config.failover_mode == FailoverMode::Preemptive ? 1 : 0;
    if (auto set = ops.set_carp_preempt(preempt, forward.command_limit()); !set) {
        return put_back_and_fail(std::move(set.error()));
    }

    // The password is in the file: it is never readable by anyone but root. A failed save left
    // the file as it was, holding the previous set, which is why that set is what comes back.
    if (auto saved = utils::write_atomic_with_mode(lkg_path, write_ha_lkg_text(config), 0600); !saved) {
        return put_back_and_fail(HaError::lkg(fmt::format("Failed to {}", saved.error().message)));
    }
    log::info(kLogHa, "HA LKG saved to {}", lkg_path);
    if (auto settled = utils::settle_moved_aside(lkg_path); !settled) log::warn(kLogHa, "{}", settled.error().message);
    if (!record_stays) record.keep(still_left);
    return std::string("Deploy HA done");
}

}  // namespace

std::string ha_intent_path(const std::string& lkg_path) { return AliasRecord(kAliasRecord, lkg_path).path(); }

HaResult<std::string> apply_ha(HaSystemOps& ops, const std::string& lkg_path, const HaConfig& config) {
    return apply_ha(ops, lkg_path, config, utils::CommandBudget());
}

HaResult<std::string> apply_ha(HaSystemOps& ops, const std::string& lkg_path, const HaConfig& config,
                               const utils::CommandBudget& budget) {
    return apply_within(ops, lkg_path, config, budget, nullptr);
}

HaInitOutcome init_ha(HaSystemOps& ops, const std::string& lkg_path, const utils::CommandBudget& budget) {
    if (auto demotion = ops.read_carp_demotion(); demotion && *demotion != 0) {
        log::info(kLogHa, "CARP demotion counter is {} at startup (kernel/pfsync contributions are not compensated)",
                  *demotion);
    }
    // The LKG may be met first by the clean-up of a record below: either read moving it aside is
    // told.
    const utils::AsideWatch watch;
    const AliasRecord record(kAliasRecord, lkg_path);
    const AliasRecord::Left left = clear_left_intent(ops, record, lkg_path, budget);
    const std::optional<std::string>& uncleared = left.error;
    const auto with_uncleared = [&](std::string text) {
        if (uncleared) text += "; " + *uncleared;
        return std::optional<std::string>(std::move(text));
    };
    auto lkg = read_ha_lkg(lkg_path);
    // The aliases on the host are left as they are.
    if (const auto moved = watch.at(lkg_path)) {
        return {std::nullopt, with_uncleared(service::restore_failed(kLogHa, service::lkg_moved_aside(*moved)))};
    }
    if (!lkg) {
        auto text = service::restore_failed(
            kLogHa, fmt::format("HA LKG is present but unusable: {}", display_ha_error(lkg.error())));
        return {std::nullopt, with_uncleared(std::move(text))};
    }
    if (!*lkg) {
        record.remove_if_cleared(left);
        log::info(kLogHa, "No HA configuration to restore");
        return {std::nullopt, uncleared};
    }
    // The apply carries what is left of the record, and removes the record when nothing is.
    if (auto applied = apply_within(ops, lkg_path, **lkg, budget, &left); !applied) {
        auto text = service::restore_failed(
            kLogHa, fmt::format("Failed to restore HA configuration: {}", display_ha_error(applied.error())));
        return {std::nullopt, with_uncleared(std::move(text))};
    }
    log::info(kLogHa, "Restored HA configuration from LKG: {} vhid(s)", (*lkg)->carp.size());
    return {std::move(**lkg), uncleared};
}

}  // namespace zelkor::ha
