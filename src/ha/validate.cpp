#include <set>

#include <fmt/format.h>

#include "ha/ha.hpp"
#include "utils/fs.hpp"
#include "utils/problems.hpp"
#include "utils/secret_text.hpp"
#include "utils/text.hpp"

namespace zelkor::ha {
namespace {

constexpr std::size_t kMaxPassBytes = 255;
constexpr std::size_t kMaxVipBytes = sizeof("255.255.255.255/+32") - 1;

}  // namespace

std::optional<std::string> validate_ha_config(HaSystemOps& ops, const HaConfig& config) {
    utils::ProblemList problems;
    if (auto ok = utils::validate_interface_name(config.pfsync.syncdev); !ok) {
        problems.push_back(fmt::format("pfsync.syncdev: {}", ok.error().message));
    }
    if (config.carp.empty()) {
        problems.push_back("carp: at least one vhid is required");
    } else {
        for (const auto& v : config.carp) {
            if (v.iface == config.pfsync.syncdev) {
                problems.push_back(fmt::format("pfsync.syncdev: {} carries a CARP vhid, sync link must be dedicated",
                                               utils::shown_value(config.pfsync.syncdev)));
                break;
            }
        }
        std::set<std::uint8_t> seen;
        for (std::size_t i = 0; i < config.carp.size(); ++i) {
            const auto& v = config.carp[i];
            const std::string label = fmt::format("carp[{}]", i);
            if (v.vhid == 0) {
                problems.push_back(fmt::format("{}: vhid must be in 1..=255", label));
            } else if (!seen.insert(v.vhid).second) {
                problems.push_back(fmt::format("{}: duplicate vhid {}", label, v.vhid));
            }
            if (auto ok = utils::validate_interface_name(v.iface); !ok) {
                problems.push_back(fmt::format("{}: {}", label, ok.error().message));
            }
            const auto slash = v.vip.find('/');
            if (v.vip.size() > kMaxVipBytes) {
                // A prefix padded with zeros reads as a number but makes an argument of any length.
                problems.push_back(fmt::format("{}: vip must be at most {} bytes", label, kMaxVipBytes));
            } else if (slash == std::string::npos) {
                problems.push_back(fmt::format("{}: vip '{}': prefix length is required", label, utils::shown_value(v.vip)));
            } else if (!json::Ipv4Address::parse(std::string_view(v.vip).substr(0, slash))) {
                problems.push_back(fmt::format("{}: vip '{}': invalid IPv4 address", label, utils::shown_value(v.vip)));
            } else {
                const auto len = utils::parse_unsigned(std::string_view(v.vip).substr(slash + 1), 255);
                if (!len || *len < 1 || *len > 32) {
                    problems.push_back(fmt::format("{}: vip '{}': invalid prefix length", label, utils::shown_value(v.vip)));
                }
            }
            if (v.pass.empty()) {
                problems.push_back(fmt::format("{}: pass must not be empty", label));
            } else if (v.pass.size() > kMaxPassBytes) {
                // ifconfig uses the first 20 bytes, cut alike on both peers; a longer text is no
                // password anyone means and could exceed what a command line takes.
                problems.push_back(fmt::format("{}: pass must be at most {} bytes", label, kMaxPassBytes));
            } else if (v.pass.find('\0') != std::string::npos) {
                // The argument would be cut at the NUL and CARP would run with another password.
                problems.push_back(fmt::format("{}: pass must not contain a NUL character", label));
            }
            if (v.advskew == 255) problems.push_back(fmt::format("{}: advskew must be in 0..=254", label));
            if (v.advbase == 0) problems.push_back(fmt::format("{}: advbase must be in 1..=255", label));
        }
    }
    for (std::size_t j = 0; j < config.uplink_track.size(); ++j) {
        if (auto ok = utils::validate_interface_name(config.uplink_track[j]); !ok) {
            problems.push_back(fmt::format("uplink_track[{}]: {}", j, ok.error().message));
        }
    }
    // The host is asked only about a request that is sound in itself, and once however many
    // uplinks it tracks: one interface per ifconfig made a long list hold every deploy behind it.
    if (!problems.empty()) return problems.joined();
    const auto tracked = tracked_uplinks(config);
    if (tracked.empty()) return std::nullopt;
    auto listed = ops.list_interfaces(tracked);
    if (!listed) return fmt::format("uplink_track: {}", display_ha_error(listed.error()));
    const std::set<std::string> present(listed->begin(), listed->end());
    // A name given several times is one uplink: named once, at its first place.
    std::set<std::string_view> missing;
    for (const auto& name : tracked) {
        if (!present.count(name)) missing.insert(name);
    }
    for (std::size_t j = 0; j < config.uplink_track.size() && !missing.empty(); ++j) {
        if (missing.erase(config.uplink_track[j])) {
            problems.push_back(fmt::format("uplink_track[{}]: interface {} does not exist", j, config.uplink_track[j]));
        }
    }
    return problems.joined();
}

}  // namespace zelkor::ha
