#pragma once
// Replaces the rules of one anchor in one call; the anchors of the services (dns, dhcp, waf, lb)
// are loaded only through it.

#include <string>
#include <string_view>

#include "pf/pfctl.hpp"
#include "utils/error.hpp"

namespace zelkor::pf {

// Writes `rules` to `path`, checks and loads it into `anchor`, then removes the file. After a
// failure the file stays with the text that failed.
Status apply_anchor(PfctlOps& ops, const std::string& anchor, std::string_view rules, const std::string& path);

}  // namespace zelkor::pf
