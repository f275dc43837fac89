#pragma once
// Content digests: a short stand-in for a whole text when only its identity matters.

#include <string>
#include <string_view>

namespace zelkor::utils {

// The SHA-256 of `data`, as 64 lower-case hex digits.
std::string sha256_hex(std::string_view data);

}  // namespace zelkor::utils
