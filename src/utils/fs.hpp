#pragma once
// File helpers: atomic replacement of a file, interface-name checks, executable test.

#include <string>
#include <string_view>
#include <sys/types.h>

#include "utils/error.hpp"

namespace zelkor::utils {

// Writes `content` to "{path}.tmp" and renames it onto `path`.
Status write_atomic(const std::string& path, std::string_view content);
// As write_atomic, but the content never exists with wider permissions than `mode`.
Status write_atomic_with_mode(const std::string& path, std::string_view content, mode_t mode);

// "Interface name is empty", "Interface name too long", "Invalid interface name: {}".
Status validate_interface_name(std::string_view name);

bool is_executable(const std::string& path);

}  // namespace zelkor::utils
