#pragma once
// File helpers: atomic replacement of a file, interface-name checks, executable test.

#include <string>
#include <string_view>
#include <sys/types.h>

#include "utils/error.hpp"

namespace zelkor::utils {

// Writes `content` to "{path}.tmp" and renames it onto `path`. The temporary is always created
// afresh (see write_new_file); a symbolic link at `path` is replaced, never followed.
Status write_atomic(const std::string& path, std::string_view content);
// As write_atomic, but the content never exists with wider permissions than `mode`.
Status write_atomic_with_mode(const std::string& path, std::string_view content, mode_t mode);

// The two halves of write_atomic, for a set of files that changes together: every temporary is
// written (and synced) before the first of them replaces its target, so a full or read-only
// disk leaves every target as it was. Texts as write_atomic's ("write {}.tmp: {}",
// "rename {}.tmp -> {}: {}").
Status write_temporary(const std::string& path, std::string_view content);
Status replace_with_temporary(const std::string& path);

// Creates `path` afresh holding `content`, with exactly `mode`: whatever stands there (a
// leftover file, a symbolic link planted in its place) is removed, never written through, and the
// file is created exclusively without following a link. Not synced: for files that are read at
// once and rebuilt when lost. On failure the message is the operating-system error text alone.
Status write_new_file(const std::string& path, std::string_view content, mode_t mode);

// "Interface name is empty", "Interface name too long", "Invalid interface name: {}".
Status validate_interface_name(std::string_view name);

bool is_executable(const std::string& path);

}  // namespace zelkor::utils
