#pragma once
// Last-known-good copies of accepted rule texts, and the pass-all rule set used when there is none.

#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace zelkor::pf {

// Replaces `lkg_path` with `text` through "{lkg_path}.tmp" and a rename; an older copy stays
// whole until the rename.
Status save_pf_lkg(std::string_view text, const std::string& lkg_path);

// Writes "pass all\n" to `path`.
Status write_pass_all_rules(const std::string& path);

}  // namespace zelkor::pf
