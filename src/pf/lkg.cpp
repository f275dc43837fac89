#include "pf/lkg.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "pf/rule_file.hpp"
#include "pf/targets.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"

namespace zelkor::pf {

namespace {

// The system error text behind a failed step of the atomic writer, if its message starts with
// `prefix`.
bool strip_prefix(std::string& message, const std::string& prefix) {
    if (message.rfind(prefix, 0) != 0) return false;
    message.erase(0, prefix.size());
    return true;
}

std::string sibling_of(const std::string& lkg_path) { return fmt::format("{}.tmp", lkg_path); }

Status write_sibling(std::string_view text, const std::string& lkg_path) {
    const std::string tmp = sibling_of(lkg_path);
    if (auto st = utils::write_temporary(lkg_path, text); !st) {
        std::string cause = st.error().message;
        strip_prefix(cause, fmt::format("write {}: ", tmp));
        return fail(fmt::format("Failed to write temporary LKG file {}: {}", tmp, cause));
    }
    return {};
}

Status rename_sibling(const std::string& lkg_path) {
    const std::string tmp = sibling_of(lkg_path);
    if (auto st = utils::replace_with_temporary(lkg_path); !st) {
        std::string cause = st.error().message;
        strip_prefix(cause, fmt::format("rename {} -> {}: ", tmp, lkg_path));
        return fail(fmt::format("Failed to rename {} to {}: {}", tmp, lkg_path, cause));
    }
    log::info(kLogRules, "Last known good PF config saved to {}", lkg_path);
    return {};
}

}  // namespace

Status save_pf_lkg(std::string_view text, const std::string& lkg_path) {
    if (auto st = write_sibling(text, lkg_path); !st) return st;
    return rename_sibling(lkg_path);
}

Status save_pf_lkgs(const std::vector<LkgCopy>& copies) {
    for (std::size_t i = 0; i < copies.size(); ++i) {
        if (auto st = write_sibling(copies[i].text, copies[i].file); !st) {
            for (std::size_t j = 0; j <= i; ++j) ::unlink(sibling_of(copies[j].file).c_str());
            return fail(fmt::format("{}: {}", copies[i].failure, st.error().message));
        }
    }
    for (const auto& copy : copies) {
        if (auto st = rename_sibling(copy.file); !st) {
            return fail(fmt::format("{}: {}", copy.failure, st.error().message));
        }
    }
    return {};
}

bool lkg_present(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    if (S_ISREG(st.st_mode)) return true;
    // pfctl would follow a link, and wait on a fifo for good.
    log::warn(kLogPf, "LKG {} unusable: found {}, not a regular file", path, utils::own_file_kind(st.st_mode));
    return false;
}

Status write_pass_all_rules(const std::string& path) {
    if (auto st = write_rule_file(path, "pass all\n"); !st) {
        return fail(fmt::format("Failed to save PF bootstrap rules to {}: {}", path, st.error().message));
    }
    log::info(kLogRules, "PF bootstrap rules saved to {}", path);
    return {};
}

}  // namespace zelkor::pf
