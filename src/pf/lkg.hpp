#pragma once
// Last-known-good copies of accepted rule texts, and the pass-all rule set used when there is none.

#include <string>
#include <string_view>
#include <vector>

#include "utils/error.hpp"

namespace zelkor::pf {

// Replaces `lkg_path` with `text` through "{lkg_path}.tmp" and a rename; an older copy stays
// whole until the rename.
Status save_pf_lkg(std::string_view text, const std::string& lkg_path);

// One copy a deploy keeps: the text pf accepted, its LKG file, and the words that report a
// failed save ("Failed to save NAT LKG").
struct LkgCopy {
    std::string text;
    std::string file;
    std::string failure;
};

// Saves the copies of one deploy together: every sibling is written before the first replaces
// its file, so a full or read-only disk leaves every older copy as it was (and the siblings are
// removed again). The error reads "{failure}: {}" with save_pf_lkg's text, for the first copy
// that failed; a failed rename leaves the copies renamed before it.
Status save_pf_lkgs(const std::vector<LkgCopy>& copies);

// Whether an LKG file is there: a regular file of the daemon's own. Anything that cannot be looked
// up counts as absent; anything else there (a link, a fifo) too, with a warning.
bool lkg_present(const std::string& path);

// Writes "pass all\n" to `path`.
Status write_pass_all_rules(const std::string& path);

}  // namespace zelkor::pf
