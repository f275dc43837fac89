#pragma once
// Texts from outside made fit for log lines.

#include <cstddef>
#include <string>
#include <string_view>

namespace zelkor::log {

// Appends `text` with every control character written visibly ("\n", "\r", "\t",
// "\u001b", "\u202e", ...): C0 controls, DEL, C1 controls, the Unicode line and paragraph
// separators and the format characters (the bidirectional controls, zero-width characters, the
// byte order mark, tag characters as "\U000e0041", ...), and every byte that is no part of a
// well-formed UTF-8 character ("\xff", "\x9b"; overlong and surrogate forms byte by byte).
// `line_feed` replaces a line feed instead when given; `keep_nul` leaves NUL for the caller.
void append_visible(std::string& out, std::string_view text, const char* line_feed = nullptr,
                    bool keep_nul = false);

// Text from outside (the controller, a remote peer) made fit for a log line: control characters
// written visibly, cut to utils::kQuotedMax bytes with a marker, a private key never shown.
std::string quoted(std::string_view text);

// quoted() of a text read in pieces (a program's output as it comes), keeping only what it shows:
// the first bytes up to the cut, the count of the rest, and whether a private key went by.
class QuotedHead {
public:
    void add(std::string_view piece);
    // quoted() of every piece added, in order, as one text.
    std::string quoted() const;

private:
    std::string head_;
    // The last bytes added: a key's marker may span two pieces.
    std::string tail_;
    std::size_t size_ = 0;
    bool private_key_ = false;
};

}  // namespace zelkor::log
