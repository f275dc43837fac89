#pragma once
// Remote values as they may appear in error texts: short, and never a private key.

#include <cstddef>
#include <string>
#include <string_view>

#include "utils/text.hpp"

namespace zelkor::utils {

// Longest part of a remote value that an error text quotes.
inline constexpr std::size_t kShownValueMax = 128;

// Longest error text kept as a whole where a refusal ends up: the message of an error reply and
// the error of a component's status. Whatever the request held, they stay a few KiB.
inline constexpr std::size_t kErrorTextMax = 4096;

// Whether a member of this name holds a secret (a CARP password, a private key), in any letter
// case: its value is never shown, whatever its type.
constexpr bool is_secret_key(std::string_view name) {
    return equals_ignoring_case(name, "pass") || equals_ignoring_case(name, "private_key");
}

// Whether the text holds a PEM private-key block (any of its variants: RSA, EC, ENCRYPTED, ...).
bool holds_private_key(std::string_view text);

// The first `max` bytes of `text` (never splitting a UTF-8 sequence), followed by a marker
// naming the bytes left out when it had to be cut.
std::string cut_text(std::string_view text, std::size_t max);

// A remote value for an error text: cut to kShownValueMax bytes, a private key replaced by a
// placeholder.
std::string shown_value(std::string_view text);

}  // namespace zelkor::utils
