#include "pf/lkg.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>

#include <fmt/format.h>

#include "pf/rule_file.hpp"
#include "pf/targets.hpp"
#include "service/restore.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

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
    return {};
}

void log_saved(const std::string& lkg_path) { log::info(kLogRules, "Last known good PF config saved to {}", lkg_path); }

std::string kept_of(const std::string& lkg_path) { return fmt::format("{}.prev", lkg_path); }

// What a set save knows of the older copy of one of its files.
enum class Older {
    None,     // none: nothing there, or a directory (which the rename moves aside)
    Kept,     // kept by this save under its second name, the same file as the live one
    Waiting,  // kept by an earlier save of this run that could not put it back: the only copy of
              // that text, which the live file no longer holds
};

// An earlier save's put-back that failed left the older copy under its second name, beside a live
// file that is another one.
bool older_copy_waits(const std::string& lkg_path) {
    struct stat kept_st {};
    struct stat live_st {};
    if (::lstat(kept_of(lkg_path).c_str(), &kept_st) != 0 || !S_ISREG(kept_st.st_mode)) return false;
    return ::lstat(lkg_path.c_str(), &live_st) != 0 || live_st.st_dev != kept_st.st_dev ||
           live_st.st_ino != kept_st.st_ino;
}

// Gives the older copy at `lkg_path` a second name, so that it can be put back by a rename alone
// (a full or read-only disk cannot refuse that). None when there is none to keep: nothing there,
// or a directory, which the rename moves aside.
Result<Older> keep_older(const std::string& lkg_path) {
    const std::string kept = kept_of(lkg_path);
    struct stat st {};
    if ((::lstat(lkg_path.c_str(), &st) != 0 && errno == ENOENT) || S_ISDIR(st.st_mode)) {
        // Nothing to keep; a leftover of a save cut short names an older file.
        if (auto removed = utils::remove_own_file(kept, utils::Removal::CleansUp); !removed) {
            return fail(fmt::format("Failed to keep {} as {}: {}", lkg_path, kept, removed.error().message));
        }
        return Older::None;
    }
    if (auto kept_st = utils::keep_as(lkg_path, kept); !kept_st) return tl::unexpected(std::move(kept_st.error()));
    return Older::Kept;
}

void unlink_quietly(const std::string& path) { ::unlink(path.c_str()); }

void log_older_not_put_back(const std::string& file, int err) {
    log::error(kLogRules, "Failed to put the older LKG {} back: {}", file, errno_text(err));
}

// A set save failed after the first `replaced` copies took their new content: those get their
// older content back (or go again when there was none), and no sibling or kept name stays. An
// older copy waiting from an earlier save goes back too, whether or not this one replaced its file.
// An older copy that cannot go back under its name is the only copy of that text left: it stays
// kept, and so do the siblings not yet used, so that the next start reads the save as
// interrupted and puts it back (settle_interrupted_lkg_save) before the set is read.
void put_older_set_back(const std::vector<LkgCopy>& copies, const std::vector<Older>& older, std::size_t replaced) {
    std::vector<bool> stays(copies.size(), false);
    for (std::size_t i = 0; i < copies.size(); ++i) {
        const std::string& file = copies[i].file;
        const bool waiting = older[i] == Older::Waiting;
        if (i >= replaced && !waiting) continue;
        if (older[i] == Older::None) {
            unlink_quietly(file);
        } else if (::rename(kept_of(file).c_str(), file.c_str()) != 0) {
            log_older_not_put_back(file, errno);
            log::warn(kLogRules, "The older LKG stays as {} for the next start to put back", kept_of(file));
            stays[i] = true;
        }
    }
    const bool unsettled = std::find(stays.begin(), stays.end(), true) != stays.end();
    for (std::size_t i = 0; i < copies.size(); ++i) {
        const std::string& file = copies[i].file;
        if (!unsettled) unlink_quietly(sibling_of(file));
        if (older[i] != Older::None && !stays[i]) unlink_quietly(kept_of(file));
    }
}

bool something_at(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

void remove_leftover(const std::string& path) {
    if (::unlink(path.c_str()) == 0) {
        log::warn(kLogRules, "Removed {}, left by an interrupted LKG save", path);
    } else if (errno != ENOENT) {
        log::error(kLogRules, "Failed to remove {}, left by an interrupted LKG save: {}", path, errno_text(errno));
    }
}

// The kept copy of `file` goes back under its name, unless the save had not replaced it yet.
// A kept copy that is no LKG (no regular file, bytes that are no UTF-8) is moved aside by its
// reader: the older text is lost, and `file` holds a text of a set that was never whole, so it is
// moved aside too, and stays unknown until a deploy saves its set. One that cannot be read, or
// cannot be renamed back, stays where it is, and so does `file`: why is given back.
std::optional<std::string> put_kept_copy_back(const std::string& file) {
    const std::string kept = kept_of(file);
    struct stat kept_st {};
    struct stat file_st {};
    if (::lstat(kept.c_str(), &kept_st) != 0) return std::nullopt;
    if (::lstat(file.c_str(), &file_st) == 0 && file_st.st_dev == kept_st.st_dev && file_st.st_ino == kept_st.st_ino) {
        // Still one file under both names: nothing changed.
        remove_leftover(kept);
        return std::nullopt;
    }
    const utils::AsideWatch watch;
    const auto read = utils::read_text_file_if_present(kept);
    if (const auto moved = watch.at(kept)) {
        // What is no regular file there is its reader's to move aside, for what it is.
        if (::lstat(file.c_str(), &file_st) != 0 || !S_ISREG(file_st.st_mode)) return std::nullopt;
        (void)utils::move_aside(file, fmt::format("its set's save was interrupted, and the older copy {} was moved aside "
                                                  "as {}",
                                                  kept, moved->aside));
        return std::nullopt;
    }
    if (!read) {
        auto why = fmt::format("Cannot examine LKG {}: its older copy {} cannot be read: {}", file, kept,
                               read.error().message);
        log::error(kLogRules, "{}", why);
        return why;
    }
    if (::rename(kept.c_str(), file.c_str()) != 0) {
        const int err = errno;
        log_older_not_put_back(file, err);
        return fmt::format("Cannot examine LKG {}: its older copy {} cannot be put back: {}", file, kept,
                           errno_text(err));
    }
    log::warn(kLogRules, "Put the older LKG {} back: the save of its set was interrupted", file);
    return std::nullopt;
}

}  // namespace

std::map<std::string, std::string> settle_interrupted_lkg_save(const std::vector<std::string>& files) {
    bool replacing = false;
    for (const auto& file : files) replacing = replacing || something_at(sibling_of(file));
    std::map<std::string, std::string> unsettled;
    for (const auto& file : files) {
        if (replacing) {
            if (auto why = put_kept_copy_back(file)) unsettled.emplace(file, std::move(*why));
        } else if (something_at(kept_of(file))) {
            remove_leftover(kept_of(file));
        }
    }
    // The siblings tell the next start that the set is still to settle.
    if (!unsettled.empty()) return unsettled;
    for (const auto& file : files) {
        if (something_at(sibling_of(file))) remove_leftover(sibling_of(file));
    }
    return unsettled;
}

Status save_pf_lkg(std::string_view text, const std::string& lkg_path) {
    if (auto st = write_sibling(text, lkg_path); !st) return st;
    if (auto st = rename_sibling(lkg_path); !st) return st;
    log_saved(lkg_path);
    if (auto settled = utils::settle_moved_aside(lkg_path); !settled) log::warn(kLogRules, "{}", settled.error().message);
    return {};
}

Status save_pf_lkgs(const std::vector<LkgCopy>& copies) {
    // An older copy an earlier save left waiting is never replaced by a newer one: until this
    // save has replaced the whole set, it is the only copy of its text.
    std::vector<Older> older(copies.size(), Older::None);
    for (std::size_t i = 0; i < copies.size(); ++i) {
        if (older_copy_waits(copies[i].file)) older[i] = Older::Waiting;
    }
    const auto give_up = [&](const LkgCopy& copy, const Error& why, std::size_t replaced) {
        put_older_set_back(copies, older, replaced);
        return fail(fmt::format("{}: {}", copy.failure, why.message));
    };
    for (const auto& copy : copies) {
        if (auto st = write_sibling(copy.text, copy.file); !st) return give_up(copy, st.error(), 0);
    }
    for (std::size_t i = 0; i < copies.size(); ++i) {
        if (older[i] == Older::Waiting) continue;
        auto kept = keep_older(copies[i].file);
        if (!kept) return give_up(copies[i], kept.error(), 0);
        older[i] = *kept;
    }
    for (std::size_t i = 0; i < copies.size(); ++i) {
        if (auto st = rename_sibling(copies[i].file); !st) return give_up(copies[i], st.error(), i);
    }
    for (std::size_t i = 0; i < copies.size(); ++i) {
        if (older[i] != Older::None) unlink_quietly(kept_of(copies[i].file));
        log_saved(copies[i].file);
        // Only now is the set whole: a put-back before this point takes a copy away again, and the
        // copy moved aside earlier is as unknown as it was. So is an older copy an interrupted save
        // left unusable: its set is replaced now.
        for (const auto& path : {copies[i].file, kept_of(copies[i].file)}) {
            if (auto settled = utils::settle_moved_aside(path); !settled) log::warn(kLogRules, "{}", settled.error().message);
        }
    }
    return {};
}

Result<bool> lkg_present(const std::string& path) {
    // pfctl would follow a link, wait on a fifo for good, and take bytes that are no UTF-8, which
    // no deploy wrote (rule texts come from JSON): the reader moves such a file out of the way, and
    // the next save is free. Until then nothing there is no absence.
    const utils::AsideWatch watch;
    auto text = utils::read_text_file_if_present(path);
    if (!text) return fail(fmt::format("Cannot examine LKG {}: {}", path, text.error().message));
    if (const auto moved = watch.at(path)) return fail(service::lkg_moved_aside(*moved));
    return text->has_value();
}

Status write_pass_all_rules(const std::string& path) {
    if (auto st = write_rule_file(path, "pass all\n"); !st) {
        return fail(fmt::format("Failed to save PF bootstrap rules to {}: {}", path, st.error().message));
    }
    log::info(kLogRules, "PF bootstrap rules saved to {}", path);
    return {};
}

}  // namespace zelkor::pf
