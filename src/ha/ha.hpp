#pragma once
// HA validation, apply with its LKG, start-up restore, status, and the pieces of the CARP
// demotion tracker that do not depend on the runtime.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "ha/ops.hpp"
#include "ha/records.hpp"
#include "utils/deadline.hpp"

namespace zelkor::ha {

inline constexpr const char* kHaLkgPath = "/var/zelkor/last-known-good-ha.json";
// The demotion this daemon has added to the kernel counter. /var/run is cleared by a reboot,
// together with the counter, so what is found there was left by a run that did not stop cleanly.
inline constexpr const char* kDemotionFile = "/var/run/zelkor-edge-carp-demotion";
inline constexpr std::int32_t kDemotionPerUplink = 240;
// The CARP aliases an apply is creating (vhid, interface and address; no password), kept while it
// runs: a daemon that dies half way leaves aliases that neither the LKG nor the daemon state
// names, and this is how the next start finds them. It lives beside the LKG (ha_intent_path).
inline constexpr const char* kHaIntentPath = "/var/zelkor/ha-intent.json";

// "ha-intent.json" in the directory of `lkg_path`.
std::string ha_intent_path(const std::string& lkg_path);

// Nothing, or the problems joined by "; " (the first few, then how many more). Only a request
// without other problems is checked against the host: one list_interfaces for all its tracked
// uplinks, a missing one named once at its first place.
std::optional<std::string> validate_ha_config(HaSystemOps& ops, const HaConfig& config);

std::vector<std::string> build_carp_alias_removal_args(const CarpVhid& vhid);
std::vector<std::string> build_carp_alias_args(const CarpVhid& vhid);
std::vector<std::vector<std::string>> build_pfsync_commands(const HaConfig& config);

// Nothing when the file does not exist.
HaResult<std::optional<HaConfig>> read_ha_lkg(const std::string& path);

// An apply and the putting back of the previous set after its failure take this long at most,
// whatever the commands do: the changes stop when two thirds of it have gone, the rest is the
// putting back's.
inline constexpr std::chrono::seconds kHaApplyDeadline{60};

// "Deploy HA done". The aliases about to be created are recorded (ha_intent_path) before the host
// changes; an apply whose record cannot be written changes nothing. A failure, or the deadline
// reached, removes the CARP aliases this call created, so no address the controller did not ask
// for keeps advertising, and applies the set of the LKG file again (its own failures logged); the
// error returned is the apply's own. The record goes when the host is back where the LKG says,
// and stays otherwise (a command failed or ran out of time, the daemon is stopping) for the next
// apply or start, which first remove what it names beside the LKG.
HaResult<std::string> apply_ha(HaSystemOps& ops, const std::string& lkg_path, const HaConfig& config);
// The same within `deadline` (kHaApplyDeadline from now above).
HaResult<std::string> apply_ha(HaSystemOps& ops, const std::string& lkg_path, const HaConfig& config,
                               const utils::Deadline& deadline);

// The configuration now applied (none when nothing was restored) and the failure text for the
// "ha" component; both are there when the LKG came back but aliases of an interrupted apply could
// not be removed.
struct HaInitOutcome {
    std::optional<HaConfig> restored;
    std::optional<std::string> failure;
};
// When an apply's record is left over (the daemon died during it, or its putting back did not
// complete), its aliases that the LKG does not hold are removed first (an alias already gone, or
// on an interface that is gone, is fine); then the LKG is applied again.
HaInitOutcome init_ha(HaSystemOps& ops, const std::string& lkg_path);

// The status reply {"carp", "consolidated", "demotion", "pfsync"}.
HaResult<nlohmann::json> get_ha_status(HaSystemOps& ops, const HaConfig& config);
struct CarpLine {
    std::string state;
    std::uint8_t advskew = 0;
    bool operator==(const CarpLine&) const = default;
};
std::optional<CarpLine> parse_carp_status(std::string_view ifconfig_output, std::uint8_t vhid);
std::optional<std::uint8_t> find_u8_after(const std::vector<std::string_view>& tokens, std::string_view key);

// Uplinks that are not CARP interfaces, once each, in byte order.
std::vector<std::string> tracked_uplinks(const HaConfig& config);
bool interface_is_down(std::string_view ifconfig_output);

// One pass of the tracker: reads the tracked uplinks and moves the kernel counter from `old`
// to 240 per uplink down. Gives the contribution now in place.
std::int32_t demotion_cycle(HaSystemOps& ops, const HaConfig& config, std::int32_t old);

// Withdraws `contribution` (when not 0) and records the new value in `file`. Gives what is still
// added: 0, or `contribution` when the kernel refused.
std::int32_t withdraw_demotion(HaSystemOps& ops, std::int32_t contribution, const std::string& file);
// Keeps `contribution` in `file` (removed at 0), so a start after a crash can take it back.
void record_demotion(std::int32_t contribution, const std::string& file);
// At start: takes back what an earlier run left in `file`. Gives what could not be taken back.
std::int32_t take_back_demotion(HaSystemOps& ops, const std::string& file);

}  // namespace zelkor::ha
