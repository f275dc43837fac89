#pragma once
// What a route must look like before it reaches /sbin/route: its texts become arguments, so a
// network such as "-interface" or a gateway "default" would change what the command does.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "routes/records.hpp"

namespace zelkor::routes {

// "a.b.c.d/len" with len 0..32 and no bits set past the prefix.
bool is_ipv4_network(std::string_view text);

// Nothing, or one text naming the refused routes, joined by "; " (the first few, then how many
// more).
std::optional<std::string> validate_routes(const std::vector<StaticRoute>& routes);

}  // namespace zelkor::routes
