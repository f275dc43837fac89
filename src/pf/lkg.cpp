#include "pf/lkg.hpp"

#include <fmt/format.h>

#include "pf/rule_file.hpp"
#include "pf/targets.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"

namespace zelkor::pf {

namespace {

// The system error text behind a failed step of write_atomic, if its message starts with `prefix`.
bool strip_prefix(std::string& message, const std::string& prefix) {
    if (message.rfind(prefix, 0) != 0) return false;
    message.erase(0, prefix.size());
    return true;
}

}  // namespace

Status save_pf_lkg(std::string_view text, const std::string& lkg_path) {
    const std::string tmp = fmt::format("{}.tmp", lkg_path);
    if (auto st = utils::write_atomic(lkg_path, text); !st) {
        std::string cause = st.error().message;
        if (strip_prefix(cause, fmt::format("rename {} -> {}: ", tmp, lkg_path))) {
            return fail(fmt::format("Failed to rename {} to {}: {}", tmp, lkg_path, cause));
        }
        strip_prefix(cause, fmt::format("write {}: ", tmp));
        return fail(fmt::format("Failed to write temporary LKG file {}: {}", tmp, cause));
    }
    log::info(kLogRules, "Last known good PF config saved to {}", lkg_path);
    return {};
}

Status write_pass_all_rules(const std::string& path) {
    if (auto st = write_rule_file(path, "pass all\n"); !st) {
        return fail(fmt::format("Failed to save PF bootstrap rules to {}: {}", path, st.error().message));
    }
    log::info(kLogRules, "PF bootstrap rules saved to {}", path);
    return {};
}

}  // namespace zelkor::pf
