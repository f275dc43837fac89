#pragma once
// UTF-8 checks and lossy decoding of bytes that come from outside (program output, files).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zelkor::utils {

// True when `bytes` is well-formed UTF-8 (no overlongs, surrogates or code points past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// `bytes` with every ill-formed sequence replaced by U+FFFD, one replacement per maximal
// subpart (the longest prefix of a well-formed sequence), as Unicode and WHATWG decoders do.
std::string from_utf8_lossy(std::string_view bytes);
// The same, taking the bytes: well-formed input comes back as it is, without a copy.
std::string into_utf8_lossy(std::string bytes);
// The same appended to `out`, and the size it takes there, for input that comes in pieces: a
// piece decodes as it would within the whole when it does not end inside a sequence that the
// next piece could complete (incomplete_utf8_tail).
void append_utf8_lossy(std::string& out, std::string_view bytes);
std::size_t utf8_lossy_size(std::string_view bytes);
// How many bytes at the end of `bytes` (0 to 3) begin a sequence that more bytes could still
// make well-formed.
std::size_t incomplete_utf8_tail(std::string_view bytes);

// Whether a name read from a program's output (a rule's text, an interface's name) can reach a
// reply as it is: well-formed UTF-8 with no NUL in it.
bool is_name_text(std::string_view bytes);
// Such a name as a reply carries it: every ill-formed sequence replaced as from_utf8_lossy does,
// and every NUL by U+FFFD too (no name on the host holds one: C ends a name there).
std::string name_text(std::string_view bytes);

// Nothing for valid UTF-8; otherwise where decoding stops: "invalid utf-8 sequence of {} bytes
// from index {}" or, when the input ends inside a sequence, "incomplete utf-8 byte sequence from
// index {}".
std::optional<std::string> utf8_error(std::string_view bytes);

}  // namespace zelkor::utils
