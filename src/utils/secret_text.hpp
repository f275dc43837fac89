#pragma once
// Texts from outside (a request, a peer, a program's output) as error texts and log lines show
// them: cut short by one helper with one marker, and never a private key.

#include <cstddef>
#include <string>
#include <string_view>

#include "utils/text.hpp"

namespace zelkor::utils {

// How much of such a text is shown; cut_text writes the rest as its marker. Each bound is the
// smallest that still shows what its readers need:
// a remote value that an error text quotes (one refusal may quote many);
inline constexpr std::size_t kShownValueMax = 128;
// a remote text that one log line quotes (log::quoted; dhcpd's output folded into one line too);
inline constexpr std::size_t kQuotedMax = 512;
// a program's account of a failure (its standard error, in an error text, a log line or a
// start-up restore's failure), which takes a few lines;
inline constexpr std::size_t kProgramOutputMax = 1024;
// an error text as a whole where a refusal ends up (the message of an error reply, the error of
// a component's status): whatever the request held, they stay a few KiB;
inline constexpr std::size_t kErrorTextMax = 4096;
// a request or reply body in one debug line, enough to tell the request.
inline constexpr std::size_t kLoggedBodyMax = 4096;

// Whether a member of this name holds a secret (a CARP password, a private key), in any letter
// case: its value is never shown, whatever its type.
constexpr bool is_secret_key(std::string_view name) {
    return equals_ignoring_case(name, "pass") || equals_ignoring_case(name, "private_key");
}

// Whether the text holds a PEM private-key block (any of its variants: RSA, EC, ENCRYPTED, ...),
// its markers in any letter case.
bool holds_private_key(std::string_view text);

// The first `max` bytes of `text` (never splitting a UTF-8 sequence), followed by a marker
// naming the bytes left out when it had to be cut.
std::string cut_text(std::string_view text, std::size_t max);

// A remote value for an error text: cut to kShownValueMax bytes, a private key replaced by a
// placeholder.
std::string shown_value(std::string_view text);

}  // namespace zelkor::utils
