/*
 * PullReader keeps the text, a byte position, a nesting depth and the offset of the recorded
 * error. Its scanning steps either advance the position or record an error through the ReadContext
 * and return false. Strings, numbers and literals are checked against strict JSON grammar as they
 * are read. skip_value walks unwanted values with its own stack instead of recursion. The
 * pull_value overloads here read booleans, strings and bounded unsigned integers; on a type
 * mismatch they describe the value that was found.
 */
#include "json/pull.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "utils/secret_text.hpp"

#include "json/text.hpp"

namespace zelkor::json {

namespace {

// Length of the UTF-8 sequence at `i`, 0 when it is not a valid one.
std::size_t utf8_length(std::string_view s, std::size_t i) {
    // Accepts only lead bytes C2..F4, which refuses overlong two-byte forms and anything past
    // U+10FFFF. lo and hi narrow the first continuation byte for the E0, ED, F0 and F4 leads,
    // which rules out overlong three- and four-byte forms and surrogates.
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // The last continuation byte sits at i + need and must lie inside the text, so a sequence cut
    // off at the end counts as invalid.
    if (i + need >= s.size()) return 0;
    for (std::size_t n = 1; n <= need; ++n) {
        const auto b = static_cast<unsigned char>(s[i + n]);
        if (b < (n == 1 ? lo : 0x80) || b > (n == 1 ? hi : 0xBF)) return 0;
    }
    return need + 1;
}

// Encodes a code point in one to four bytes; for example, U+00E9 is below 0x800 and gives 0xC3
// 0xA9. Callers pass at most 0x10FFFF: a hex4 value, or a surrogate pair sum whose largest result
// is 0x10FFFF.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool PullReader::enter() {
    // Checks before incrementing, so depth_ never exceeds kMaxDepth. Every successful enter must
    // be paired with leave when its array or object closes, or sibling values would count as
    // deeper.
    if (depth_ >= kMaxDepth) return fail_at_next("recursion limit exceeded");
    ++depth_;
    return true;
}

// Reads exactly four hex digits of either case, each shifting the earlier ones up four bits, so
// "00e9" yields 0xE9.
bool PullReader::parse_hex4(unsigned& out) {
    out = 0;
    for (int k = 0; k < 4; ++k) {
        if (at_end()) return fail("EOF while parsing a string");
        const char c = text_[pos_++];
        unsigned d = 0;
        if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
        else return fail("invalid escape");
        out = out << 4 | d;
    }
    return true;
}

bool PullReader::parse_escape(std::string& out) {
    if (at_end()) return fail("EOF while parsing a string");
    const char c = text_[pos_++];
    switch (c) {
        case '"': out.push_back('"'); return true;
        case '\\': out.push_back('\\'); return true;
        case '/': out.push_back('/'); return true;
        case 'b': out.push_back('\b'); return true;
        case 'f': out.push_back('\f'); return true;
        case 'n': out.push_back('\n'); return true;
        case 'r': out.push_back('\r'); return true;
        case 't': out.push_back('\t'); return true;
        case 'u': break;
        default: return fail("invalid escape");
    }
    unsigned n1 = 0;
    if (!parse_hex4(n1)) return false;
    // A value in DC00..DFFF cannot open a pair and is refused.
    if (n1 >= 0xDC00 && n1 <= 0xDFFF) return fail("lone leading surrogate in hex escape");
    if (n1 < 0xD800 || n1 > 0xDBFF) {
        append_utf8(out, n1);
        return true;
    }
    if (at_end()) return fail("EOF while parsing a string");
    if (text_[pos_] != '\\') return fail_at_next("unexpected end of hex escape");
    ++pos_;
    if (at_end()) return fail("EOF while parsing a string");
    if (text_[pos_] != 'u') return fail_at_next("unexpected end of hex escape");
    ++pos_;
    unsigned n2 = 0;
    if (!parse_hex4(n2)) return false;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return fail("lone leading surrogate in hex escape");
    // For example, D83D DE00 gives 0x10000 + (0x3D << 10 | 0x200) = 0x1F600, which is encoded as
    // four bytes.
    append_utf8(out, 0x10000 + ((n1 - 0xD800) << 10 | (n2 - 0xDC00)));
    return true;
}

bool PullReader::parse_string(std::string& out) {
    out.clear();
    ++pos_;  // the opening quote
    // run marks the first byte not yet appended. Plain bytes are copied in bulk, and each escape
    // or the closing quote flushes the bytes since run.
    std::size_t run = pos_;
    while (pos_ < text_.size()) {
        const auto c = static_cast<unsigned char>(text_[pos_]);
        if (c == '"') {
            out.append(text_.data() + run, pos_ - run);
            ++pos_;
            return true;
        }
        if (c == '\\') {
            out.append(text_.data() + run, pos_ - run);
            ++pos_;
            if (!parse_escape(out)) return false;
            run = pos_;
        } else if (c < 0x20) {
            // The position moves past the raw control byte first, so the reported column points
            // just after it.
            ++pos_;
            return fail("control character (\\u0000-\\u001F) found while parsing a string");
        } else if (c < 0x80) {
            ++pos_;
        } else {
            // Multi-byte sequences are validated here but copied unchanged as part of the run.
            const std::size_t len = utf8_length(text_, pos_);
            if (len == 0) return fail_at_next("invalid unicode code point");
            pos_ += len;
        }
    }
    return fail("EOF while parsing a string");
}

// A mismatch is reported at the byte that differs; running out of text is reported at the end.
bool PullReader::parse_literal(std::string_view word) {
    for (char c : word) {
        if (at_end()) return fail("EOF while parsing a value");
        if (text_[pos_] != c) return fail_at_next("expected ident");
        ++pos_;
    }
    return true;
}

// Follows JSON number grammar: an optional minus, then a lone 0 or digits not starting with 0,
// then an optional fraction and exponent that each need at least one digit. "01", "1." and "1e"
// all fail.
bool PullReader::parse_number(Number& out) {
    const std::size_t start = pos_;
    const bool negative = text_[pos_] == '-';
    if (negative) ++pos_;
    if (at_end()) return fail("EOF while parsing a value");
    if (!is_digit(text_[pos_])) return fail_at_next("invalid number");
    if (text_[pos_] == '0') {
        ++pos_;
        if (!at_end() && is_digit(text_[pos_])) return fail_at_next("invalid number");
    } else {
        while (!at_end() && is_digit(text_[pos_])) ++pos_;
    }
    bool integral = true;
    if (!at_end() && text_[pos_] == '.') {
        integral = false;
        ++pos_;
        if (at_end()) return fail("EOF while parsing a value");
        if (!is_digit(text_[pos_])) return fail_at_next("invalid number");
        while (!at_end() && is_digit(text_[pos_])) ++pos_;
    }
    if (!at_end() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
        integral = false;
        ++pos_;
        if (!at_end() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
        if (at_end()) return fail("EOF while parsing a value");
        if (!is_digit(text_[pos_])) return fail_at_next("invalid number");
        while (!at_end() && is_digit(text_[pos_])) ++pos_;
    }
    const std::string_view digits = text_.substr(start, pos_ - start);
    if (integral) {
        // Integers that fit 64 bits stay integers; larger ones are read as doubles.
        std::uint64_t magnitude = 0;
        bool fits = true;
        for (char c : digits.substr(negative ? 1 : 0)) {
            const auto d = static_cast<std::uint64_t>(c - '0');
            // Stops before magnitude * 10 + d would pass UINT64_MAX. For 18446744073709551616 the
            // last step has magnitude 1844674407370955161 above the limit 1844674407370955160, so
            // fits becomes false and the value goes to strtod.
            if (magnitude > (UINT64_MAX - d) / 10) {
                fits = false;
                break;
            }
            magnitude = magnitude * 10 + d;
        }
        if (fits && !negative) {
            out.kind = Number::Unsigned;
            out.u = magnitude;
            return true;
        }
        // Negative magnitudes up to 2^63 fit int64. Exactly 2^63 becomes INT64_MIN directly,
        // because 2^63 itself has no int64 form to negate. "-0" lands here as Signed zero.
        if (fits && magnitude <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
            out.kind = Number::Signed;
            out.i = magnitude == static_cast<std::uint64_t>(INT64_MAX) + 1 ? INT64_MIN
                                                                            : -static_cast<std::int64_t>(magnitude);
            return true;
        }
    }
    // digits is a view into the whole text, so it is copied to get a terminated string holding
    // only the number's bytes. Overflow to infinity is refused; results that underflow are kept.
    const std::string copy(digits);
    errno = 0;
    const double value = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(value)) return fail("number out of range");
    out.kind = Number::Float;
    out.f = value;
    return true;
}

// first skips the comma check. A ']' closes the array on any call, so "[]" ends on the first call
// and "[1]" on the second.
bool PullReader::next_element(bool first, bool& more) {
    skip_ws();
    if (at_end()) return fail("EOF while parsing a list");
    if (peek() == ']') {
        ++pos_;
        more = false;
        return true;
    }
    if (!first) {
        if (peek() != ',') return fail_at_next("expected `,` or `]`");
        ++pos_;
        skip_ws();
        // Running out of text after a comma is not reported here; the caller's next value read
        // reports the EOF.
        if (!at_end() && peek() == ']') return fail_at_next("trailing comma");
    }
    more = true;
    return true;
}

// Works like next_element, but also reads the key and the colon. Whitespace after ':' is left for
// the value reader.
bool PullReader::next_member(bool first, bool& more, std::string& key) {
    skip_ws();
    if (at_end()) return fail("EOF while parsing an object");
    if (peek() == '}') {
        ++pos_;
        more = false;
        return true;
    }
    if (!first) {
        if (peek() != ',') return fail_at_next("expected `,` or `}`");
        ++pos_;
        skip_ws();
        if (at_end()) return fail("EOF while parsing a value");
        if (peek() == '}') return fail_at_next("trailing comma");
    }
    if (peek() != '"') return fail_at_next("key must be a string");
    if (!parse_string(key)) return false;
    skip_ws();
    if (at_end()) return fail("EOF while parsing an object");
    if (peek() != ':') return fail_at_next("expected `:`");
    ++pos_;
    more = true;
    return true;
}

// ']' ends the array. A comma followed by ']' is a trailing comma; any other byte means more
// elements than fields and is reported as trailing characters.
bool PullReader::end_array_form() {
    skip_ws();
    if (at_end()) return fail("EOF while parsing a list");
    if (peek() == ']') {
        ++pos_;
        return true;
    }
    if (peek() == ',') {
        ++pos_;
        skip_ws();
        if (!at_end() && peek() == ']') return fail_at_next("trailing comma");
    }
    return fail_at_next("trailing characters");
}

// The outer loop reads each value that is due. The inner loop runs after any value ends: it
// consumes separators and closes finished levels until another value is due or nothing is open.
bool PullReader::skip_value() {
    // The open arrays and objects, innermost last: the walk needs no recursion.
    std::vector<char> open;
    std::string scratch;
    while (true) {
        // A value is due.
        skip_ws();
        if (at_end()) return fail("EOF while parsing a value");
        bool closed = false;
        switch (peek()) {
            case '[': {
                // Skipped values also count toward kMaxDepth. Each pushed bracket is matched by
                // one leave when it is popped.
                if (!enter()) return false;
                ++pos_;
                open.push_back('[');
                bool more = false;
                if (!next_element(true, more)) return false;
                // A non-empty array goes back to the outer loop to read its first element. An
                // empty one closes at once and reaches the separator loop like any finished value.
                if (more) continue;
                leave();
                open.pop_back();
                closed = true;
                break;
            }
            case '{': {
                if (!enter()) return false;
                ++pos_;
                open.push_back('{');
                bool more = false;
                // scratch takes keys and skipped strings, whose contents are discarded.
                if (!next_member(true, more, scratch)) return false;
                if (more) continue;
                leave();
                open.pop_back();
                closed = true;
                break;
            }
            case '"':
                if (!parse_string(scratch)) return false;
                break;
            case 't':
                if (!parse_literal("true")) return false;
                break;
            case 'f':
                if (!parse_literal("false")) return false;
                break;
            case 'n':
                if (!parse_literal("null")) return false;
                break;
            default: {
                if (peek() != '-' && !is_digit(peek())) return fail_at_next("expected value");
                Number number;
                if (!parse_number(number)) return false;
            }
        }
        (void)closed;
        // A value ended: close what ends with it, or find where the next value starts.
        while (true) {
            // An empty stack means the top-level value is complete, and the reader stands just
            // after it.
            if (open.empty()) return true;
            bool more = false;
            if (open.back() == '[') {
                if (!next_element(false, more)) return false;
            } else {
                if (!next_member(false, more, scratch)) return false;
            }
            if (more) break;
            leave();
            open.pop_back();
        }
    }
}

// Feeds type-mismatch messages. String contents appear as utils::shown_value renders them.
std::optional<std::string> PullReader::describe_value() {
    skip_ws();
    if (at_end()) {
        fail("EOF while parsing a value");
        return std::nullopt;
    }
    switch (peek()) {
        case '[': return std::string("sequence");
        case '{': return std::string("map");
        case '"': {
            std::string s;
            if (!parse_string(s)) return std::nullopt;
            return "string " + quote_debug(utils::shown_value(s));
        }
        case 't':
            if (!parse_literal("true")) return std::nullopt;
            return std::string("boolean `true`");
        case 'f':
            if (!parse_literal("false")) return std::nullopt;
            return std::string("boolean `false`");
        case 'n':
            if (!parse_literal("null")) return std::nullopt;
            return std::string("null");
        default: break;
    }
    // Any other byte that cannot start a number is a syntax error, not a type mismatch.
    if (peek() != '-' && !is_digit(peek())) {
        fail_at_next("expected value");
        return std::nullopt;
    }
    Number n;
    if (!parse_number(n)) return std::nullopt;
    switch (n.kind) {
        case Number::Unsigned: return fmt::format("integer `{}`", n.u);
        case Number::Signed: return fmt::format("integer `{}`", n.i);
        case Number::Float: break;
    }
    return fmt::format("floating point `{}`", format_float(n.f));
}

bool PullReader::fail(std::string text) {
    error_pos_ = pos_;
    return cx_.fail(std::move(text));
}
bool PullReader::fail_at_next(std::string text) {
    error_pos_ = std::min(pos_ + 1, text_.size());
    return cx_.fail(std::move(text));
}
// Each of these records the current position before passing the error to the ReadContext.
bool PullReader::invalid_type(std::string_view found, std::string_view expected) {
    error_pos_ = pos_;
    return cx_.invalid_type(found, expected);
}
bool PullReader::invalid_value(std::string_view found, std::string_view expected) {
    error_pos_ = pos_;
    return cx_.invalid_value(found, expected);
}
bool PullReader::invalid_length(std::size_t length, std::string_view expected) {
    error_pos_ = pos_;
    return cx_.invalid_length(length, expected);
}
bool PullReader::missing_field(std::string_view name) {
    error_pos_ = pos_;
    return cx_.missing_field(name);
}
bool PullReader::duplicate_field(std::string_view name) {
    error_pos_ = pos_;
    return cx_.duplicate_field(name);
}
bool PullReader::unknown_field(std::string_view key, std::span<const std::string_view> names) {
    error_pos_ = pos_;
    return cx_.unknown_field(key, names);
}
bool PullReader::unknown_variant(std::string_view name, std::span<const std::string_view> names) {
    error_pos_ = pos_;
    return cx_.unknown_variant(name, names);
}
// When the value is malformed, describe_value has already recorded the syntax error, and that
// error is kept instead of a type error.
bool PullReader::invalid_type_here(std::string_view expected) {
    const auto found = describe_value();
    if (!found) return false;
    return invalid_type(*found, expected);
}

std::string PullReader::message() const {
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < error_pos_; ++i) {
        if (text_[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return fmt::format("{} at line {} column {}", cx_.error(), line, error_pos_ - line_start);
}

// Only the first byte chooses the branch, and out is set before the rest of the literal is
// checked.
bool pull_value(PullReader& r, bool& out) {
    r.skip_ws();
    if (!r.at_end() && r.peek() == 't') {
        out = true;
        return r.parse_literal("true");
    }
    if (!r.at_end() && r.peek() == 'f') {
        out = false;
        return r.parse_literal("false");
    }
    return r.invalid_type_here("a boolean");
}

bool pull_value(PullReader& r, std::string& out) {
    r.skip_ws();
    // parse_string clears out before decoding into it.
    if (!r.at_end() && r.peek() == '"') return r.parse_string(out);
    return r.invalid_type_here("a string");
}

namespace detail {

// A negative integer, or one above max, is an invalid value. Numbers read as floating point are an
// invalid type; these include any fraction or exponent, and integers beyond 64 bits. Anything else
// goes through invalid_type_here.
bool pull_unsigned(PullReader& r, std::uint64_t max, std::string_view expectation, std::uint64_t& out) {
    r.skip_ws();
    if (r.at_end() || (r.peek() != '-' && !is_digit(r.peek()))) return r.invalid_type_here(expectation);
    PullReader::Number n;
    if (!r.parse_number(n)) return false;
    switch (n.kind) {
        case PullReader::Number::Unsigned:
            if (n.u > max) return r.invalid_value(fmt::format("integer `{}`", n.u), expectation);
            out = n.u;
            return true;
        case PullReader::Number::Signed:
            // "-0" is zero, as the request road's parser reads it.
            if (n.i == 0) {
                out = 0;
                return true;
            }
            return r.invalid_value(fmt::format("integer `{}`", n.i), expectation);
        case PullReader::Number::Float: break;
    }
    // For example, "1.0" and 18446744073709551616 both arrive here, since both are read as
    // doubles.
    return r.invalid_type(fmt::format("floating point `{}`", format_float(n.f)), expectation);
}

}  // namespace detail

}  // namespace zelkor::json
