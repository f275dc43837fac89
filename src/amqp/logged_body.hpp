#pragma once
// A request body, and a reply written as text, as the debug log shows them. No I/O and no
// coroutines, so fuzzers built with another compiler can take this file alone.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zelkor::amqp {

// The body written pretty as its parsed value would be (members in byte order of their names, the
// last of repeated ones), every secret masked at any depth, then cut to utils::kLoggedBodyMax
// bytes with the count of what was left out; so a cut never leaves part of a secret unmasked.
// Masked: the values of "pass" and "private_key" members (and of a password under its other
// common names), the key and password positions of the array forms of certificates, CARP vhids
// and WAF TLS endpoints, and any text holding a PEM private key. Member names match in any
// letter case: a mis-cased "Pass" is refused by the readers, but its value is the password all
// the same. Nothing when the body is not JSON.
//
// The body is walked as text, in place: only the part shown is kept, so the dump of a large body
// costs about one of its longest strings, not a parsed value of it.
std::optional<std::string> logged_body(std::string_view body);

// A compact reply laid out pretty and cut to utils::kLoggedBodyMax bytes with the count of what was
// left out. Only the part shown is kept: a reply of megabytes costs its debug line about that,
// as at any other level, never a laid-out copy of the whole.
std::string logged_reply(std::string_view reply);
// The same of a reply in groups of pieces, one after the other (the envelope's head, the pieces of
// the message where they stand, its tail), never joined.
std::string logged_reply(std::span<const std::span<const std::string_view>> reply);

}  // namespace zelkor::amqp
