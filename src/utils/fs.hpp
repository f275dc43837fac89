#pragma once
// File helpers: atomic replacement of a file, interface-name checks, executable test.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <sys/types.h>

#include "utils/error.hpp"
#include "utils/fd.hpp"

namespace zelkor::utils {

// The daemon's own files (LKGs, records, markers, pid files) live in directories it owns: what it
// cannot use at one of their paths (a directory, a fifo, a link, text it cannot read) would stand
// in its way for good. Every reader and writer below moves such a thing aside (move_aside) and goes
// on as if nothing were there.

// Whether a writer moves what stands in its way aside: at the daemon's own paths it does; at a
// file another program writes too (a service's pid file), a directory there is left as it is and
// the write fails.
enum class InTheWay { MoveAside, LeaveAlone };

// Writes `content` to "{path}.tmp" and renames it onto `path`. The temporary is always created
// afresh (see write_new_file); a symbolic link at `path` is replaced, never followed, and a
// directory at `path` or at the temporary's name is moved aside (unless `in_the_way` says not).
Status write_atomic(const std::string& path, std::string_view content, InTheWay in_the_way = InTheWay::MoveAside);
// As write_atomic, but the content never exists with wider permissions than `mode`.
Status write_atomic_with_mode(const std::string& path, std::string_view content, mode_t mode);

// The two halves of write_atomic, for a set of files that changes together: every temporary is
// written (and synced) before the first of them replaces its target, so a full or read-only
// disk leaves every target as it was. Texts as write_atomic's ("write {}.tmp: {}",
// "rename {}.tmp -> {}: {}").
Status write_temporary(const std::string& path, std::string_view content);
Status replace_with_temporary(const std::string& path);

// Creates `path` afresh holding `content`, with exactly `mode`: whatever stands there (a
// leftover file, a symbolic link planted in its place) is removed, never written through (a
// directory is moved aside), and the
// file is created exclusively without following a link. Not synced: for files that are read at
// once and rebuilt when lost. On failure the message is the operating-system error text alone.
Status write_new_file(const std::string& path, std::string_view content, mode_t mode);

// Gives the file at `path` the second name `kept` (an older file of that name goes first, a
// directory there is moved aside), so that it can be put back later by a rename alone, which a
// full or read-only disk cannot refuse. A link stays a link: the second name is the link's own.
// "Failed to keep {path} as {kept}: {error}".
Status keep_as(const std::string& path, const std::string& kept);

// Why the daemon removes one of its own files.
enum class Removal {
    Settles,   // a deploy settles that nothing is there: a mark of a move aside goes with it
    CleansUp,  // a leftover goes (a kept copy, a temporary): what the path's record was stays as known
};

// Removes what stands at `path`, if anything: a file, a link or a fifo goes; a directory is moved
// aside. With Removal::Settles the mark of an earlier move aside goes too (settle_moved_aside).
// The operating-system error text otherwise.
Status remove_own_file(const std::string& path, Removal removal = Removal::Settles);

// Renames the file `from` onto `to`; a directory at `to` is moved aside first. The error is the
// operating-system error text of the rename.
Status replace_own_file(const std::string& from, const std::string& to);

// Moves what stands at `path` out of the daemon's way, kept for inspection as
// "{path}.damaged-{UTC time, YYYYMMDDTHHMMSSZ}" (with "-2", "-3", ... when that name is taken),
// and warns "Moved {path} aside as {aside}: {why}". Gives the new name, or the operating-system
// error text (logged) when it cannot be moved. What it moved is told to the AsideWatch of this
// thread.
//
// The move is remembered beside the path, so that a later start does not take the empty path for
// a record that was never saved: before the rename, the mark "{path}.moved-aside" is written
// (atomically, synced) holding the aside name on its first line and the why after it:
//     {aside}\n{why}\n
// A mark that cannot be written stops the move: what stands there stays, and the error is the
// writer's ("Cannot record the move aside in {mark}: {}"), so the record reads as unknown rather
// than absent. The mark is read only while nothing stands at the path (a file written there since
// shadows it, and a put-back that takes that file away again finds the record as unknown as it was
// before); it goes when the daemon settles the path (settle_moved_aside, remove_own_file).
Result<std::string> move_aside(const std::string& path, std::string_view why);

// "{path}.moved-aside": the mark of a move aside of `path`.
std::string moved_aside_mark(const std::string& path);

// The record at `path` is settled (a deploy saved a good one there, or settled that there is none):
// the mark of an earlier move aside goes. The operating-system error text when it cannot.
Status settle_moved_aside(const std::string& path);

// What move_aside took out of the daemon's way.
struct MovedAside {
    std::string path;   // where it stood
    std::string aside;  // the name it has now
    std::string why;    // what stood there ("found a directory, not a regular file", ...)
};

// Collects what move_aside moves on this thread while it lives, whichever reader or writer met it,
// and what read_own_file finds moved aside earlier (by its mark, as if it were moved now).
// The readers count what they moved aside as absent, which is right for most of the daemon's
// files; a start-up restore or a put-back watches while it works, so that an LKG moved aside (by
// its own read, by an earlier one or by an earlier start) is told as a failed restore, never taken
// for one that was never saved.
// Watches nest: each sees what was moved while it lived. A watch belongs to the thread it was made
// on: it lives within one stretch of blocking work, never across a coroutine's suspension.
class AsideWatch {
public:
    AsideWatch();
    ~AsideWatch();
    AsideWatch(const AsideWatch&) = delete;
    AsideWatch& operator=(const AsideWatch&) = delete;

    // The last thing moved aside from `path` while watching.
    std::optional<MovedAside> at(const std::string& path) const;

private:
    friend void tell_watches(MovedAside moved);
    std::vector<MovedAside> moved_;
    AsideWatch* outer_;
};

// The one reader of the daemon's own files (LKGs, records, markers, pid files): the whole content
// of the regular file at `path`, or nothing when nothing is there. What stands there is never
// followed and never waited on: a symbolic link, a fifo, a directory or anything else but a
// regular file is moved aside ("found {kind}, not a regular file", own_file_kind's texts) and read
// as nothing; when it cannot be moved, that text is the error. Any other failure is the
// operating-system error text. Callers name the path. `mode`, when given, receives the file's
// permission bits.
// Under an AsideWatch, nothing at a path whose mark of a move aside stands is told to the watch
// (the aside name and why the mark holds) and read as nothing; a mark that cannot be read is the
// error "{path} was moved aside, and its mark {mark} cannot be read: {}": whether a record was
// there is unknown. Readers without a watch count a record moved aside as absent, as before.
Result<std::optional<std::string>> read_own_file(const std::string& path, mode_t* mode = nullptr);

// Whether the path of another program's file may be a symbolic link: followed (to a regular file
// only), or refused as read_own_file refuses it.
enum class AtLink { Follow, Refuse };

// The one opener of files other programs write and the daemon reads (dhcpd's lease file, a
// service's pid file, the kernel's files under /proc): whatever stands there may never answer or
// never end. Never waited on (a fifo would hold a blocking open until a writer came), and kept
// only when it is a regular file: a directory is the operating system's own text for reading one
// ("Is a directory (os error 21)"), anything else, or a link with AtLink::Refuse, the error "found
// {kind}, not a regular file" (own_file_kind's texts; for a link followed, the kind of what it
// points at). Nothing when nothing is there (a dangling link included); any other failure is the
// operating-system error text. `size`, when given, receives the file's size at the open.
Result<std::optional<Fd>> open_regular_file(const std::string& path, AtLink links, std::uint64_t* size = nullptr);

// The whole content of such a file, read no further than `max_bytes`: a longer one is the error
// "holds more than {max_bytes} bytes".
Result<std::optional<std::string>> read_regular_file(const std::string& path, std::size_t max_bytes, AtLink links);

// "a symbolic link", "a fifo", "a directory", "a socket", "a character device", "a block device",
// "a regular file", or "an unknown kind of file".
std::string_view own_file_kind(mode_t mode);

// Makes `dir` and every directory between it and `root` (which the operator may have put elsewhere
// by a link, and is left as it is) real directories before the daemon reads or writes in them: a
// symbolic link in the place of one is removed, never followed (a warning names it), anything else
// but a directory there is moved aside ("found {kind}, not a directory"), and a missing one is
// created. What cannot be moved aside is the error "{path} is {kind}, not a directory"; other
// failures give the operating-system error text. With `mode`, `dir` gets
// exactly those bits. `dir` must lie below `root`.
Status prepare_own_dir(const std::string& root, const std::string& dir, std::optional<mode_t> mode = std::nullopt);

// "Interface name is empty", "Interface name too long", "Invalid interface name: {}".
Status validate_interface_name(std::string_view name);

bool is_executable(const std::string& path);

}  // namespace zelkor::utils
