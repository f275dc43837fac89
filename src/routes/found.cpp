#include "routes/found.hpp"

#include <fmt/format.h>

#include "json/pull.hpp"
#include "routes/deploy.hpp"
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

Status write_found_routes(const std::string& path, const std::vector<StaticRoute>& routes) {
    if (routes.empty()) return utils::remove_own_file(path);
    return utils::write_atomic(path, write_routes_lkg_text(routes));
}

}  // namespace zelkor::routes
