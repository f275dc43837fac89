#pragma once
// Intent records. A deploy writes down what it is about to put on the host before the host
// changes, and keeps the record until the host matches the previous configuration again (its
// LKG file): a daemon that dies half way, or a putting back that does not complete, leaves things
// on the host that neither the LKG nor anything else names, and the record is how the next deploy
// or start finds them and takes them out. What an entry is, how it is written and read and how it
// leaves the host are the subsystem's (IntentRecord::Form); the rest is here, once.

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <tl/expected.hpp>

#include "utils/deadline.hpp"
#include "utils/error.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"

namespace zelkor::service {

// `file_name` in the directory of `lkg_path`.
std::string path_beside(const std::string& lkg_path, std::string_view file_name);
// Writes `text` atomically to `path`: never readable beyond `mode` when one is given, with the
// process's default permissions otherwise.
Status write_record_file(const std::string& path, std::string_view text, std::optional<mode_t> mode);
// Removes `path`; one that is not there is fine, any other failure is logged under `log_target`.
void remove_record_file(std::string_view log_target, const std::string& path);
// Nothing is at `path` (any other reason it cannot be examined is left to its reader to tell).
bool record_file_absent(const std::string& path);

template <class Entry>
class IntentRecord {
public:
    using Entries = std::vector<Entry>;

    // A subsystem's record.
    struct Form {
        std::string_view log_target;
        std::string_view file_name;  // beside the LKG file
        std::optional<mode_t> mode;  // none: the process's default permissions
        // Both entries stand for the same thing on the host.
        bool (*same)(const Entry&, const Entry&);
        std::string (*write_text)(const Entries&);
        // The entries of the record at `path`, each checked as a deploy checks it (nothing
        // unchecked from a file reaches a host program), or the whole text of why not.
        tl::expected<Entries, std::string> (*read)(const std::string& path);
        // The error text of a clean-up that left entries on the host, from why it did.
        std::string (*not_cleared)(const std::string& why);
        // Logs that a record was found at `path` and its entries are being taken out.
        void (*log_clearing)(const std::string& path);
        // Why a clean-up stopped with entries left and no failure of its own.
        std::string (*out_of_time)(const utils::Deadline& deadline);
    };

    // What is left of a record written by a deploy that did not end cleanly (the daemon died, or
    // its putting back failed or ran out of time).
    struct Left {
        bool found = false;                // there was a record
        Entries entries;                   // may still stand beside the LKG's: still to be taken out
        // Those the LKG holds, left in place as its own: what the record says of them beyond that
        // (how the deploy found them) is the subsystem's to keep.
        Entries held;
        std::optional<std::string> error;  // why some could not be
        // The record could not be read, or was moved aside: what it holds is unknown, and only a
        // deploy's record replaces it.
        bool unknown = false;
    };

    IntentRecord(const Form& form, const std::string& lkg_path)
        : form_(form), path_(path_beside(lkg_path, form.file_name)), lkg_path_(lkg_path) {}

    const std::string& path() const { return path_; }

    bool holds(const Entries& list, const Entry& entry) const {
        return std::any_of(list.begin(), list.end(), [&](const Entry& e) { return form_.same(e, entry); });
    }

    // What a deploy of `wanted` records over `left`: the entries left, then those of `wanted` not
    // among them.
    Entries to_record(const Left& left, const Entries& wanted) const {
        Entries out = left.entries;
        for (const auto& e : wanted) {
            if (!holds(out, e)) out.push_back(e);
        }
        return out;
    }
    // The entries left that stay recorded however a deploy of `wanted` ends: those it does not hold.
    Entries beyond(const Left& left, const Entries& wanted) const {
        Entries out;
        for (const auto& e : left.entries) {
            if (!holds(wanted, e)) out.push_back(e);
        }
        return out;
    }

    // Who writes the record: a deploy's record replaces one moved aside earlier, whose entries
    // nobody can name any more, so the mark of that move goes with it; a start-up restore's
    // leaves it, and the next start still tells it.
    enum class Writer { Deploy, Restore };

    // Records `entries`, before the host changes; the writer's error when it cannot.
    Status write(const Entries& entries, Writer writer = Writer::Deploy) const {
        auto written = write_record_file(path_, form_.write_text(entries), form_.mode);
        if (written && writer == Writer::Deploy) {
            if (auto settled = utils::settle_moved_aside(path_); !settled) {
                log::warn(form_.log_target, "{}", settled.error().message);
            }
        }
        return written;
    }
    // What is left of the record after a deploy: `left` written as it is, the record removed when
    // it is empty. A failure is logged.
    void keep(const Entries& left) const {
        if (left.empty()) return remove();
        if (auto kept = write(left); !kept) {
            log::warn(form_.log_target, "Failed to write {}: {}", path_, kept.error().message);
        }
    }
    void remove() const { remove_record_file(form_.log_target, path_); }
    // A start removes a record it cleared whole.
    void remove_if_cleared(const Left& left) const {
        if (left.found && !left.error) remove();
    }

    // Takes out the entries of a left record that the LKG does not hold, so that the LKG's are
    // all that remain of it, while the budget allows (one command for each entry). Nothing outside the record is touched;
    // the file itself is left to the caller. A record or LKG that cannot be read leaves every
    // entry in place, and so does one its reader had to move aside; so does a failure the entry's
    // own way out reports. A record moved aside (by this read, or at an earlier start: its mark
    // stands) is no absent one: what it held is unknown, which is the error, until a deploy
    // writes the record again.
    // `lkg_entries()`: the LKG's entries (none when there is no LKG), or why they cannot be read.
    // `take_out(entry, limit)`: nothing when the entry is off the host (removed now, or already
    // gone), otherwise why it stays.
    template <class LkgEntries, class TakeOut>
    Left clear_left(LkgEntries&& lkg_entries, TakeOut&& take_out, const utils::CommandBudget& budget) const {
        Left out;
        if (record_file_absent(path_) && record_file_absent(utils::moved_aside_mark(path_))) return out;
        out.found = true;
        const auto failed = [&](const std::string& why) {
            out.error = form_.not_cleared(why);
            log::error(form_.log_target, "{}", *out.error);
            return out;
        };
        const utils::AsideWatch record_watch;
        tl::expected<Entries, std::string> recorded = form_.read(path_);
        if (const auto moved = record_watch.at(path_)) {
            out.unknown = true;
            return failed(fmt::format("{} was moved aside as {}", moved->path, moved->aside));
        }
        if (!recorded) {
            out.unknown = true;
            return failed(recorded.error());
        }
        // A damaged LKG reads as none once it is moved aside, but what it held may be on the host.
        const utils::AsideWatch watch;
        tl::expected<Entries, std::string> lkg = lkg_entries();
        if (const auto moved = watch.at(lkg_path_)) {
            lkg = tl::unexpected(fmt::format("{} was moved aside as {}", moved->path, moved->aside));
        }
        if (!lkg) {
            // Which of them the restore will own is unknown: none is taken out.
            out.entries = std::move(*recorded);
            return failed(lkg.error());
        }

        form_.log_clearing(path_);
        const utils::Deadline deadline = budget.forward(recorded->size());
        std::vector<std::string> errors;
        for (const auto& e : *recorded) {
            if (holds(*lkg, e)) {
                out.held.push_back(e);
                continue;
            }
            if (deadline.passed()) {
                out.entries.push_back(e);
                continue;
            }
            std::optional<std::string> stays = take_out(e, deadline.command_limit());
            if (stays) {
                out.entries.push_back(e);
                errors.push_back(std::move(*stays));
            }
        }
        if (errors.empty() && !out.entries.empty()) errors.push_back(form_.out_of_time(deadline));
        if (!errors.empty()) return failed(fmt::format("{}", fmt::join(errors, "; ")));
        return out;
    }

private:
    Form form_;
    std::string path_;
    std::string lkg_path_;
};

}  // namespace zelkor::service
