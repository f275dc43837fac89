#include "routes/found.hpp"

#include <fmt/format.h>

#include "json/ipv4.hpp"
#include "json/pull.hpp"
#include "routes/deploy.hpp"
#include "utils/log.hpp"
#include "routes/records_json.hpp"
#include "routes/validate.hpp"
#include "service/intent.hpp"
#include "utils/fs.hpp"
#include "utils/text.hpp"

namespace zelkor::routes {

std::string routes_found_path(const std::string& lkg_path) {
    return service::path_beside(lkg_path, "routes-found.json");
}

tl::expected<std::vector<StaticRoute>, std::string> read_found_routes(const std::string& path) {
    auto text = utils::read_text_file_if_present(path);
    if (!text) return tl::unexpected(fmt::format("Failed to read {}: {}", path, text.error().message));
    if (!*text) return std::vector<StaticRoute>{};
    auto routes = json::read_text<std::vector<StaticRoute>>(**text);
    std::optional<std::string> unusable;
    if (!routes) {
        unusable = std::move(routes.error());
    } else {
        unusable = validate_routes(*routes);
    }
    if (!unusable) return std::move(*routes);
    if (utils::move_aside(path, *unusable)) return std::vector<StaticRoute>{};
    return tl::unexpected(fmt::format("Failed to read {}: {}", path, *unusable));
}

namespace {

// What a record's entries say was in the table before their deploy: the routes it found in place
// and the paths it replaced.
std::vector<StaticRoute> found_in(const std::vector<IntentRoute>& entries) {
    std::vector<StaticRoute> out;
    for (const auto& e : entries) {
        if (e.found) out.push_back(e.route());
        if (e.replaced_gateway) out.push_back({e.network, *e.replaced_gateway});
    }
    return out;
}

}  // namespace

std::string system_text_of_write_error(const std::string& message, const std::string& path) {
    const std::string tmp = fmt::format("{}.tmp", path);
    for (const auto& prefix : {fmt::format("write {}: ", tmp), fmt::format("create {}: ", tmp),
                               fmt::format("rename {} -> {}: ", tmp, path)}) {
        if (message.rfind(prefix, 0) == 0) return message.substr(prefix.size());
    }
    return message;
}

std::string found_not_recorded_text(const Error& error, const std::string& path) {
    return fmt::format("Failed to record the routes found in the table in {}: {}", path,
                       system_text_of_write_error(error.message, path));
}

std::string found_moved_aside_text(const utils::MovedAside& moved) {
    return fmt::format("Record of the routes found in the table {} is unusable ({}) and was moved aside as {}: the "
                       "routes of the LKG's networks are left as they are and kept as found",
                       moved.path, moved.why, moved.aside);
}

std::vector<StaticRoute> table_routes_of(const RouteTable& table, const std::unordered_set<std::string>& networks) {
    std::vector<StaticRoute> out;
    RouteKeys seen;
    for (const auto& r : table) {
        if (networks.count(r.network) != 0 && json::Ipv4Address::parse(r.gateway) && seen.insert(r)) out.push_back(r);
    }
    return out;
}

tl::expected<FoundRecord, std::string> settle_found_routes(const std::string& lkg_path,
                                                           const std::vector<StaticRoute>* lkg,
                                                           const std::vector<IntentRoute>& held) {
    const std::string path = routes_found_path(lkg_path);
    const utils::AsideWatch watch;
    auto recorded = read_found_routes(path);
    if (!recorded) return tl::unexpected(std::move(recorded.error()));
    if (auto moved = watch.at(path)) return FoundRecord{{}, std::move(moved)};
    std::unordered_set<std::string> routed;
    if (lkg != nullptr) {
        for (const auto& r : *lkg) routed.insert(r.network);
    }
    std::vector<StaticRoute> settled;
    RouteKeys seen;
    const auto keep = [&](const StaticRoute& r) {
        if ((lkg == nullptr || routed.count(r.network) != 0) && seen.insert(r)) settled.push_back(r);
    };
    for (const auto& r : *recorded) keep(r);
    // A network the record names was recorded whole when the daemon first routed it: what a deploy
    // found in place there beside it is the daemon's own route (taken for found where its LKG was
    // unknown); a path it replaced is the table's.
    const TablePaths recorded_paths(*recorded);
    for (const auto& e : held) {
        if (e.found && !e.replaced_gateway && !recorded_paths.of(e.network).empty()) continue;
        for (const auto& r : found_in({e})) keep(r);
    }
    if (settled == *recorded) return FoundRecord{std::move(settled), std::nullopt};
    if (auto saved = write_found_routes(path, settled); !saved) {
        return tl::unexpected(found_not_recorded_text(saved.error(), path));
    }
    return FoundRecord{std::move(settled), std::nullopt};
}

bool FoundRoutes::put_back() const {
    if (!saved_) return true;
    if (auto restored = unknown_ ? utils::remove_own_file(path_, utils::Removal::CleansUp)
                                 : write_found_routes(path_, before_);
        !restored) {
        log::error(kLogRoutes, "{}", not_recorded(restored.error()));
        return false;
    }
    return true;
}

void settle_found_record(const std::string& path) {
    if (auto settled = utils::settle_moved_aside(path); !settled) log::warn(kLogRoutes, "{}", settled.error().message);
}

Status write_found_routes(const std::string& path, const std::vector<StaticRoute>& routes) {
    if (routes.empty()) return utils::remove_own_file(path);
    return utils::write_atomic(path, write_routes_lkg_text(routes));
}

}  // namespace zelkor::routes
