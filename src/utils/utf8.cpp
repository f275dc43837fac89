/*
 * Validates UTF-8 and decodes it lossily. sequence_at classifies the one sequence at an offset by
 * its lead byte and the range its second byte may take, and first_invalid skips ASCII and
 * well-formed sequences until one fails. The lossy functions copy each well-formed run, write one
 * replacement for each maximal subpart (whose length sequence_at leaves in bad), and go on after
 * it. append_utf8_lossy and utf8_lossy_size take the same path, so the size matches the bytes
 * appended. incomplete_utf8_tail and utf8_error use the truncated flag to tell input that ends
 * inside a sequence from an ill-formed one.
 */
#include "utils/utf8.hpp"

#include <cstddef>

namespace zelkor::utils {
namespace {

// The three-byte encoding of U+FFFD, written once for each maximal subpart.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence that starts at bytes[i]; 0 when there is none, and then
// `bad` is the length of its maximal subpart (at least 1). Ranges from Unicode table 3-7.
std::size_t sequence_at(std::string_view bytes, std::size_t i, std::size_t& bad, bool* truncated = nullptr) {
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    if (b0 < 0x80) return 1;

    std::size_t tail = 0;
    // lo and hi narrow only the second byte and are widened at the end of its iteration. E0 80 80
    // fails at k = 1 with bad = 1, so each of the three bytes becomes its own replacement.
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        tail = 1;
    } else if (b0 == 0xE0) {
        tail = 2;
        lo = 0xA0;  // below is overlong
    } else if (b0 == 0xED) {
        tail = 2;
        hi = 0x9F;  // above are surrogates
    } else if (b0 >= 0xE1 && b0 <= 0xEF) {
        tail = 2;
    } else if (b0 == 0xF0) {
        tail = 3;
        lo = 0x90;  // below is overlong
    } else if (b0 >= 0xF1 && b0 <= 0xF3) {
        tail = 3;
    } else if (b0 == 0xF4) {
        tail = 3;
        hi = 0x8F;  // above is past U+10FFFF
    } else {
        bad = 1;  // continuation byte, C0/C1 or F5..FF: never a lead
        return 0;
    }

    for (std::size_t k = 1; k <= tail; ++k) {
        // The input ends before the sequence does: bad counts the bytes seen, all of them a valid
        // prefix, so "E2 82" at the end gives bad = 2 with truncated set.
        if (i + k >= bytes.size()) {
            bad = k;
            if (truncated) *truncated = true;
            return 0;
        }
        const auto c = static_cast<unsigned char>(bytes[i + k]);
        if (c < lo || c > hi) {
            bad = k;
            return 0;
        }
        lo = 0x80;
        hi = 0xBF;
    }
    return tail + 1;
}

// Offset of the first ill-formed sequence, or bytes.size().
std::size_t first_invalid(std::string_view bytes, std::size_t from) {
    std::size_t i = from;
    std::size_t bad = 0;
    while (i < bytes.size()) {
        // ASCII is skipped without calling sequence_at.
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        const std::size_t n = sequence_at(bytes, i, bad);
        if (n == 0) return i;
        i += n;
    }
    return i;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) { return first_invalid(bytes, 0) == bytes.size(); }

void append_utf8_lossy(std::string& out, std::string_view bytes) {
    std::size_t i = first_invalid(bytes, 0);
    out.append(bytes.substr(0, i));
    // bad is at least 1, so every iteration moves past the failing bytes and the loop ends.
    while (i < bytes.size()) {
        std::size_t bad = 0;
        sequence_at(bytes, i, bad);
        out.append(kReplacement);
        i += bad;
        const std::size_t next = first_invalid(bytes, i);
        out.append(bytes.substr(i, next - i));
        i = next;
    }
}

// Must take the same steps as append_utf8_lossy, or the size will not match what it appends.
std::size_t utf8_lossy_size(std::string_view bytes) {
    std::size_t size = 0;
    std::size_t i = first_invalid(bytes, 0);
    size += i;
    while (i < bytes.size()) {
        std::size_t bad = 0;
        sequence_at(bytes, i, bad);
        size += kReplacement.size();
        i += bad;
        const std::size_t next = first_invalid(bytes, i);
        size += next - i;
        i = next;
    }
    return size;
}

std::size_t incomplete_utf8_tail(std::string_view bytes) {
    for (std::size_t k = 1; k <= 3 && k <= bytes.size(); ++k) {
        const std::size_t i = bytes.size() - k;
        // Trailing continuation bytes are skipped until a lead is found. For "F0 9F 98", the lead
        // at k = 3 is truncated, so the result is 3. A lead whose sequence is complete or
        // ill-formed, or three continuations with no lead found, give 0.
        if ((static_cast<unsigned char>(bytes[i]) & 0xC0) == 0x80) continue;  // its lead is further back
        std::size_t bad = 0;
        bool truncated = false;
        return sequence_at(bytes, i, bad, &truncated) == 0 && truncated ? k : 0;
    }
    return 0;
}

std::string from_utf8_lossy(std::string_view bytes) {
    if (first_invalid(bytes, 0) == bytes.size()) return std::string(bytes);
    std::string out;
    // Replacements grow the output, so 16 bytes of headroom are reserved beyond the input size.
    out.reserve(bytes.size() + 16);
    append_utf8_lossy(out, bytes);
    return out;
}

std::string into_utf8_lossy(std::string bytes) {
    // Well-formed input is returned as the string that was passed in.
    if (first_invalid(bytes, 0) == bytes.size()) return bytes;
    return from_utf8_lossy(bytes);
}

bool is_name_text(std::string_view bytes) {
    // One pass without branches, which the compiler vectorises, settles the usual name: ASCII
    // without a NUL. Only another one is decoded.
    unsigned char high = 0;
    unsigned char nul = 0;
    for (const char c : bytes) {
        high |= static_cast<unsigned char>(c);
        nul |= static_cast<unsigned char>(c == '\0');
    }
    if (nul != 0) return false;
    // high stays below 0x80 only when every byte is ASCII.
    return high < 0x80 || is_valid_utf8(bytes);
}

std::string name_text(std::string_view bytes) {
    std::string out = from_utf8_lossy(bytes);
    // NUL is well-formed UTF-8, so from_utf8_lossy keeps it; here it is replaced, and the search
    // resumes past the inserted bytes.
    for (std::size_t at = out.find('\0'); at != std::string::npos; at = out.find('\0', at)) {
        out.replace(at, 1, kReplacement);
        at += kReplacement.size();
    }
    return out;
}

std::optional<std::string> utf8_error(std::string_view bytes) {
    const std::size_t i = first_invalid(bytes, 0);
    if (i == bytes.size()) return std::nullopt;
    std::size_t bad = 0;
    bool truncated = false;
    sequence_at(bytes, i, bad, &truncated);
    // The truncated case can occur only at the end of the input, and its message leaves out the
    // byte count.
    if (truncated) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
    return "invalid utf-8 sequence of " + std::to_string(bad) + " bytes from index " + std::to_string(i);
}

}  // namespace zelkor::utils
