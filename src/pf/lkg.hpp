#pragma once
// Last-known-good copies of accepted rule texts, and the pass-all rule set used when there is none.

#include <map>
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

// Saves the copies of one deploy together: every sibling is written, and every older copy kept
// aside as "{file}.prev" (a second name, no new data), before the first sibling replaces its file.
// A step that fails leaves the older set whole: the copies already replaced get their older
// content back, and no sibling or kept name stays. An older copy that cannot be renamed back is
// the one copy of its text left: it stays kept, and the siblings stay with it, so that the next
// start settles the save as interrupted and puts that copy back; a later save of the same run
// never replaces it by a newer one, and puts it back if it fails too. The error reads "{failure}: {}"
// with save_pf_lkg's text, for the first copy that failed.
Status save_pf_lkgs(const std::vector<LkgCopy>& copies);

// Settles what a set save cut short (a crash) left beside the LKG `files`, before a start reads
// any of them. While a sibling is still there, not every copy of that set had taken its new
// text: the older copies it kept aside go back under their names, as a failed save puts them back
// (a copy the save created where there was none stays: nothing tells it from one saved earlier).
// With no sibling left the new set was in place whole, and the kept copies go. No sibling or kept
// name stays; what is done is logged. An older copy that cannot be read (nothing tells it from
// damage) or cannot be renamed back stays, with the siblings, for the next start, and its LKG,
// whose text belongs to a set never whole, is given back with why ("Cannot examine LKG {file}: its
// older copy {kept} cannot be read: {error}", "... cannot be put back: {error}"): no start may
// load it.
std::map<std::string, std::string> settle_interrupted_lkg_save(const std::vector<std::string>& files);

// Whether an LKG file is there: true for a regular file of the daemon's own holding text, false
// only when nothing is there and nothing was moved aside from there (never saved, or settled by a
// deploy). Whatever else cannot tell, and is the error, fit for the component's status: the
// previous rules may be in it, so nothing may be taken for their absence. Something that is no
// LKG (a link, a fifo, bytes that are no UTF-8), moved aside now by the reader or by an earlier
// read, gives service::lkg_moved_aside's text; a failed look or read "Cannot examine LKG {path}: {}".
Result<bool> lkg_present(const std::string& path);

// Writes "pass all\n" to `path`.
Status write_pass_all_rules(const std::string& path);

}  // namespace zelkor::pf
