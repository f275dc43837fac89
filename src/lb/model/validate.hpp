#pragma once
// The whole-configuration check every load-balancer deploy runs before it changes anything.

#include <optional>
#include <string>
#include <string_view>

#include "lb/model/records.hpp"

namespace zelkor::lb {

// Every problem, in the order of the checks (certificates, virtual servers with their rules,
// the agreement of virtual servers sharing a pool, pools), joined by "; "; none when it passes.
// The `enabled` flag is not looked at: a switched-off configuration is checked all the same.
std::optional<std::string> validate_lb_data(const LbData& data);

// A line, trimmed of white space, that begins "-----BEGIN ", ends "-----" and names `label`.
bool pem_has_block(std::string_view text, std::string_view label);

}  // namespace zelkor::lb
