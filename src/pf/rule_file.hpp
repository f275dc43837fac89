#pragma once
// Rule files handed to pfctl live under the world-writable /tmp. They are always created afresh:
// a stale file is removed, the new one is created exclusively, without following a symbolic
// link, readable by root only, so nobody can plant a file or link for pfctl to load or for us
// to write through.

#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace zelkor::pf {

// On failure the error's message is the operating-system error text alone.
Status write_rule_file(const std::string& path, std::string_view text);

}  // namespace zelkor::pf
