/*
 * Writes an anchor's rules to a file, checks and loads it through PfctlOps, and unlinks the file
 * only once both succeed; each failing step returns at once, naming the anchor.
 */
#include "pf/anchor.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "pf/rule_file.hpp"

namespace zelkor::pf {

Status apply_anchor(PfctlOps& ops, const std::string& anchor, std::string_view rules, const std::string& path) {
    if (auto st = write_rule_file(path, rules); !st) {
        return fail(fmt::format("Failed to write {} anchor rules: {}", anchor, st.error().message));
    }
    // Checking comes first, so text that fails it never reaches load_anchor.
    if (auto st = ops.check_anchor(anchor, path); !st) {
        return fail(fmt::format("{} anchor rules syntax check failed: {}", anchor, display_pf_error(st.error())));
    }
    if (auto st = ops.load_anchor(anchor, path); !st) {
        return fail(fmt::format("Failed to load {} anchor: {}", anchor, display_pf_error(st.error())));
    }
    ::unlink(path.c_str());  // the rules are in pf now; a leftover file does no harm
    return {};
}

}  // namespace zelkor::pf
