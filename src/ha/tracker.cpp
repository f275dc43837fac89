/*
 * Tracks uplink interfaces and moves the kernel CARP demotion by this process's share.
 * demotion_cycle counts the down uplinks and adjusts the counter by the difference from the
 * previous contribution, whose return value the caller passes back in as `old`. record_demotion
 * keeps the contribution in a file. withdraw_demotion and take_back_demotion subtract it again,
 * the latter for a contribution left by an earlier run.
 */
#include <algorithm>
#include <cstdio>
#include <set>

#include <fmt/format.h>

#include "ha/ha.hpp"
#include "json/text.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace zelkor::ha {
namespace {

constexpr std::string_view kLogDispatch = "zelkor_edge_daemon::amqp::dispatch";

}  // namespace

// CARP interfaces are left out, and the std::set sorts and deduplicates. Example: CARP on em0 with
// uplink_track {"em1","em0","em1"} gives ["em1"].
std::vector<std::string> tracked_uplinks(const HaConfig& config) {
    std::set<std::string> carp;
    for (const auto& v : config.carp) carp.insert(v.iface);
    std::set<std::string> tracked;
    for (const auto& name : config.uplink_track) {
        if (!carp.count(name)) tracked.insert(name);
    }
    return {tracked.begin(), tracked.end()};
}

// A zero contribution removes the file instead of writing "0". A failed write is only logged.
void record_demotion(std::int32_t contribution, const std::string& file) {
    if (contribution == 0) {
        std::remove(file.c_str());
        return;
    }
    if (auto saved = utils::write_atomic(file, fmt::format("{}\n", contribution)); !saved) {
        log::warn(kLogDispatch, "Failed to record CARP demotion contribution in {}: {}", file, saved.error().message);
    }
}

// An interface that cannot be read is not counted as down. Example: old 0 and two uplinks down
// adjust by 2 × kDemotionPerUplink.
std::int32_t demotion_cycle(HaSystemOps& ops, const HaConfig& config, std::int32_t old) {
    std::vector<std::string> down;
    for (const auto& name : tracked_uplinks(config)) {
        auto shown = ops.show_interface(name);
        if (!shown) {
            log::warn(kLogDispatch, "Failed to read state of tracked interface {}: {}", name,
                      display_ha_error(shown.error()));
            continue;
        }
        if (interface_is_down(*shown)) down.push_back(name);
    }
    const std::int32_t now = kDemotionPerUplink * static_cast<std::int32_t>(down.size());
    if (now == old) return old;
    if (auto adjusted = ops.adjust_carp_demotion(now - old); !adjusted) {
        log::warn(kLogDispatch, "Failed to adjust CARP demotion by {}: {}", now - old, display_ha_error(adjusted.error()));
        // Returning old makes the next cycle retry the same delta.
        return old;
    }
    std::string names = "[";
    for (std::size_t i = 0; i < down.size(); ++i) names += (i ? ", " : "") + json::quote_debug(down[i]);
    names += "]";
    log::info(kLogDispatch, "CARP demotion contribution {} -> {} (down: {})", old, now, names);
    return now;
}

std::int32_t withdraw_demotion(HaSystemOps& ops, std::int32_t contribution, const std::string& file) {
    if (contribution == 0) return 0;
    if (auto adjusted = ops.adjust_carp_demotion(-contribution); !adjusted) {
        log::warn(kLogDispatch, "Failed to withdraw CARP demotion contribution {}: {}", contribution,
                  display_ha_error(adjusted.error()));
        // The contribution and its file stay, so a later attempt can still take it back.
        return contribution;
    }
    log::info(kLogDispatch, "CARP demotion contribution {} withdrawn", contribution);
    record_demotion(0, file);
    return 0;
}

std::int32_t take_back_demotion(HaSystemOps& ops, const std::string& file) {
    auto text = utils::read_text_file_if_present(file);
    if (!text) log::warn(kLogDispatch, "Failed to read {}: {}", file, text.error().message);
    // A missing file or a read error means nothing to take back.
    if (!text || !*text) return 0;
    auto left = parse_demotion(**text);
    if (!left || *left == 0) {
        // An unparseable or zero value has nothing to undo, so only the file goes.
        std::remove(file.c_str());
        return 0;
    }
    if (auto adjusted = ops.adjust_carp_demotion(-*left); !adjusted) {
        // Kept as this run's own contribution: the tracker or the stop takes it back later.
        log::warn(kLogDispatch, "Failed to take back CARP demotion {} left by an earlier run: {}", *left,
                  display_ha_error(adjusted.error()));
        return *left;
    }
    log::info(kLogDispatch, "Took back CARP demotion {} left by an earlier run", *left);
    std::remove(file.c_str());
    return 0;
}

}  // namespace zelkor::ha
