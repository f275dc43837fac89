/*
 * Formats numbers and strings for the reader's error messages. format_float takes the shortest
 * round-trip digits from std::to_chars in scientific form, splits off the sign, digit string and
 * decimal exponent, and lays them out by hand. quote_debug walks the text one code point at a time
 * through decode_utf8, escaping quotes, backslashes and control characters, and writing U+FFFD for
 * each invalid sequence.
 */
#include "json/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>

namespace zelkor::json {

std::string format_float(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";

    // Shortest round-trip digits and decimal exponent, then laid out by hand.
    char buf[64];
    // Scientific format with no precision gives the shortest digits that read back to the same
    // double, e.g. "1.5e+03" for 1500.
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));

    std::string out;
    if (sci.front() == '-') {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    const auto e_pos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_pos)) {
        if (c != '.') digits.push_back(c);
    }
    // atoi accepts the sign to_chars writes, so "+03" reads as 3 and "-07" as -7.
    const int exp10 = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());

    const int length = static_cast<int>(digits.size());
    // For 1500: digits "15", exp10 3, k 2, kk 4, so the first branch gives "1500.0"; for 0.00015:
    // k -5, kk -3, so the third gives "0.00015".
    const int k = exp10 - (length - 1);  // value = digits * 10^k
    const int kk = length + k;           // 10^(kk-1) <= value < 10^kk

    if (k >= 0 && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out.push_back('.');
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else if (length == 1) {
        out += digits;
        out += fmt::format("e{}", kk - 1);
    } else {
        out.push_back(digits[0]);
        out.push_back('.');
        out += digits.substr(1);
        out += fmt::format("e{}", kk - 1);
    }
    return out;
}

namespace {

// Decodes one code point at `i`; returns its byte length, or 0 when the bytes at `i` start no
// valid sequence. `bad_len` gets the length of the maximal invalid prefix to replace.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp, std::size_t& bad_len) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    bad_len = 1;
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    std::size_t need = 0;
    // Narrowed bounds on the second byte reject overlong forms (E0, F0), surrogates (ED) and code
    // points past U+10FFFF (F4).
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t n = 1; n <= need; ++n) {
        // A sequence cut off by the end of the text is invalid; bad_len keeps the bytes accepted
        // so far.
        if (i + n >= s.size()) return 0;
        const auto b = static_cast<unsigned char>(s[i + n]);
        const unsigned char l = n == 1 ? lo : 0x80;
        const unsigned char h = n == 1 ? hi : 0xBF;
        if (b < l || b > h) return 0;
        cp = (cp << 6) | (b & 0x3F);
        // bad_len counts the lead byte and each continuation byte that passed, so a failing
        // sequence is replaced as a single unit.
        bad_len = n + 1;
    }
    return need + 1;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

std::string quote_debug(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t cp = 0;
        std::size_t bad = 0;
        const std::size_t len = decode_utf8(text, i, cp, bad);
        if (len == 0) {
            out += kReplacement;
            // Skips the whole invalid prefix, so it yields one U+FFFD rather than one per byte.
            i += bad;
            continue;
        }
        switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case 0: out += "\\0"; break;
            default:
                if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
                    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
                } else {
                    out.append(text.substr(i, len));
                }
        }
        i += len;
    }
    out.push_back('"');
    return out;
}

}  // namespace zelkor::json
