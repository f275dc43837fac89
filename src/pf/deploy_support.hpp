#pragma once
// Steps shared by the deploy bodies (not for use outside src/pf).

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "pf/error.hpp"
#include "pf/lkg.hpp"
#include "pf/paths.hpp"
#include "pf/pfctl.hpp"

namespace zelkor::pf::detail {

inline tl::unexpected<PfError> config_error(std::string text) {
    return tl::unexpected(PfError::config(std::move(text)));
}

// The content of a file pf has just loaded, as the LKG copy `lkg_path`; `what` names the copy
// in the error ("Failed to save {} LKG: Failed to read {}: {}").
Result<LkgCopy> loaded_file_copy(const std::string& file, const std::string& lkg_path, std::string_view what);

// What a put-back could not give back: one text for each rule set that keeps the deploy's rules.
using KeptRules = std::vector<std::string>;
using PutBack = std::function<void(KeptRules&)>;

// Keeps what a deploy loaded as its LKG copies. Rules pf runs but no start would load again are
// not kept: when the copies cannot all be saved, `put_back` restores the previous rules and the
// deploy fails with the save's error, followed by what still runs the deploy's rules.
PfStatus keep_or_put_back(const std::vector<LkgCopy>& copies, const PutBack& put_back);
// The deploy cannot keep what it loaded (`why`): `put_back` restores the previous rules, and the
// deploy fails with that text ("{why}; {kept}; ..." when some rules could not go back).
PfStatus put_back_after(const Error& why, const PutBack& put_back);

// What the next start loads into `anchor`: its LKG copy, or nothing (the anchor is emptied) when
// there is none. Failures are logged; an LKG that cannot be examined leaves the anchor as it is,
// which `kept` then names.
void put_back_anchor(PfctlOps& ops, const PfPaths& paths, const std::string& anchor, const std::string& lkg_file,
                     KeptRules& kept);
// What the next start loads as the main rule set: its LKG copy, or the pass-all rule set; as
// put_back_anchor when the LKG cannot be examined.
void put_back_main_rules(PfctlOps& ops, const PfPaths& paths, KeptRules& kept);

}  // namespace zelkor::pf::detail
