#pragma once
// The record reader over JSON text in document order (files the daemon wrote itself and reads
// back, such as the load-balancer LKG): the same record tables as the value reader (read.hpp),
// but keys are visited as the text has them, a repeated key is "duplicate field", surplus
// array elements are "trailing characters", and every message ends with " at line {} column
// {}" (lines from 1, columns in bytes). Nothing recurses on the depth of the input: records
// nest only as deep as their declarations, and values skipped under ignored keys are walked
// with an explicit stack; arrays and objects nest at most kMaxDepth levels.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "json/parse.hpp"
#include "json/read.hpp"

namespace zelkor::json {

class PullReader {
public:
    // A byte order mark opening the text is passed over (positions still count its bytes).
    explicit PullReader(std::string_view text) : text_(text), pos_(after_byte_order_mark(text)) {}

    // ---- scanning ----
    void skip_ws() {
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return;
            ++pos_;
        }
    }
    bool at_end() const { return pos_ >= text_.size(); }
    char peek() const { return text_[pos_]; }
    void advance() { ++pos_; }

    // One more level of arrays and objects ("recursion limit exceeded" past kMaxDepth).
    bool enter();
    void leave() { --depth_; }

    // At '"': the decoded text.
    bool parse_string(std::string& out);
    // At 't', 'f' or 'n': the literal `word` ("expected ident" when it is another).
    bool parse_literal(std::string_view word);

    struct Number {
        enum Kind { Unsigned, Signed, Float } kind = Unsigned;
        std::uint64_t u = 0;
        std::int64_t i = 0;
        double f = 0;
    };
    // At '-' or a digit.
    bool parse_number(Number& out);

    // Skips one well-formed value, however deep (within the nesting limit).
    bool skip_value();

    // The words for the value at the reader ("string \"a\"", "sequence", ...). Scalars are
    // consumed, arrays and objects are not. None on a syntax error (already recorded).
    std::optional<std::string> describe_value();

    // ---- separators of arrays and objects ----
    // Before element i > 0 of an array: true with `more` false at ']' (consumed), true with
    // `more` true after ',' (",]" is "trailing comma").
    bool next_element(bool first, bool& more);
    // Before a member: true with `more` false at '}' (consumed); otherwise the key is read and
    // the reader stands after its ':'.
    bool next_member(bool first, bool& more, std::string& key);
    // After the last field of a record's array form: only ']' may follow.
    bool end_array_form();

    // ---- errors: each records the text at the current position and returns false ----
    bool fail(std::string text);
    bool fail_at_next(std::string text);  // at the byte the reader stands on
    bool invalid_type(std::string_view found, std::string_view expected);
    bool invalid_value(std::string_view found, std::string_view expected);
    bool invalid_length(std::size_t length, std::string_view expected);
    bool missing_field(std::string_view name);
    bool duplicate_field(std::string_view name);
    bool unknown_field(std::string_view key, std::span<const std::string_view> names);
    bool unknown_variant(std::string_view name, std::span<const std::string_view> names);
    // The found-value words, then invalid_type; the syntax error if the value is malformed.
    bool invalid_type_here(std::string_view expected);

    // The recorded text with its position.
    std::string message() const;

    // The state of the reading (which field's value is read, for the messages).
    ReadContext& context() { return cx_; }

private:
    bool parse_escape(std::string& out);
    bool parse_hex4(unsigned& out);

    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t depth_ = 0;
    ReadContext cx_;
    std::size_t error_pos_ = 0;
};

// ---- value readers over the text ----

template <class T>
bool pull_value(PullReader& r, T& out);

bool pull_value(PullReader& r, bool& out);
bool pull_value(PullReader& r, std::string& out);

namespace detail {

bool pull_unsigned(PullReader& r, std::uint64_t max, std::string_view expectation, std::uint64_t& out);

template <class F, class R>
bool pull_field(PullReader& r, const F& f, R& out) {
    const SecretScope scope(r.context(), utils::is_secret_key(f.name));
    return pull_value(r, out.*(f.member));
}

template <class R, std::size_t... I>
bool pull_field_at(PullReader& r, std::size_t i, R& out, std::index_sequence<I...>) {
    bool ok = false;
    (void)((i == I && ((ok = pull_field(r, std::get<I>(RecordTraits<R>::fields), out)), true)) || ...);
    return ok;
}

template <class R>
bool pull_record(PullReader& r, R& out) {
    constexpr std::size_t n = field_count<R>;
    static_assert(n <= 64, "record tables hold at most 64 fields");
    std::apply(
        [](const auto&... f) {
            static_assert((std::is_same_v<typename std::remove_cvref_t<decltype(f)>::rule, AutoRule> && ...),
                          "the text reader takes fields read by type only");
        },
        RecordTraits<R>::fields);
    r.skip_ws();
    if (r.at_end()) return r.fail("EOF while parsing a value");
    const char c = r.peek();
    if (c == '{') {
        if (!r.enter()) return false;
        r.advance();
        std::uint64_t seen = 0;
        std::string key;
        for (bool first = true;; first = false) {
            bool more = false;
            if (!r.next_member(first, more, key)) return false;
            if (!more) break;
            const std::size_t i = field_index<R>(key);
            if (i == n) {
                if constexpr (RecordTraits<R>::unknown_keys == UnknownKeys::Reject) {
                    return r.unknown_field(key, field_names<R>);
                } else {
                    if (!r.skip_value()) return false;
                    continue;
                }
            }
            const std::uint64_t bit = std::uint64_t{1} << i;
            if (seen & bit) return r.duplicate_field(field_names<R>[i]);
            seen |= bit;
            if (!pull_field_at(r, i, out, std::make_index_sequence<n>{})) return false;
        }
        r.leave();
        for (std::size_t i = 0; i < n; ++i) {
            if (field_required<R>[i] && !(seen & (std::uint64_t{1} << i))) return r.missing_field(field_names<R>[i]);
        }
        return true;
    }
    if (c == '[') {
        if (!r.enter()) return false;
        r.advance();
        for (std::size_t i = 0; i < n; ++i) {
            bool more = false;
            if (!r.next_element(i == 0, more)) return false;
            if (!more) {
                for (std::size_t j = i; j < n; ++j) {
                    if (field_required<R>[j]) {
                        return r.invalid_length(j, struct_length_expectation(RecordTraits<R>::name, n));
                    }
                }
                r.leave();
                return true;
            }
            if (!pull_field_at(r, i, out, std::make_index_sequence<n>{})) return false;
        }
        if (!r.end_array_form()) return false;
        r.leave();
        return true;
    }
    return r.invalid_type_here(struct_expectation(RecordTraits<R>::name));
}

template <class E>
bool pull_enum(PullReader& r, E& out) {
    constexpr auto& names = EnumTraits<E>::names;
    const auto by_name = [&](std::string_view name) {
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i] == name) {
                out = static_cast<E>(i);
                return true;
            }
        }
        return r.unknown_variant(name, names);
    };
    r.skip_ws();
    if (r.at_end()) return r.fail("EOF while parsing a value");
    std::string name;
    if (r.peek() == '"') return r.parse_string(name) && by_name(name);
    if (r.peek() != '{') return r.fail_at_next("expected value");
    if (!r.enter()) return false;
    r.advance();
    r.skip_ws();
    if (r.at_end()) return r.fail("EOF while parsing a value");
    if (r.peek() == '}') return r.fail_at_next("expected value");
    if (r.peek() != '"') return r.invalid_type_here("variant identifier");
    if (!r.parse_string(name) || !by_name(name)) return false;
    r.skip_ws();
    if (r.at_end()) return r.fail("EOF while parsing an object");
    if (r.peek() != ':') return r.fail_at_next("expected `:`");
    r.advance();
    r.skip_ws();
    if (r.at_end()) return r.fail("EOF while parsing a value");
    if (r.peek() != 'n') return r.invalid_type_here("unit");
    if (!r.parse_literal("null")) return false;
    r.skip_ws();
    if (r.at_end()) return r.fail("EOF while parsing an object");
    if (r.peek() != '}') return r.fail_at_next("expected value");
    r.advance();
    r.leave();
    return true;
}

}  // namespace detail

template <class T>
bool pull_value(PullReader& r, T& out) {
    if constexpr (is_uint_v<T>) {
        std::uint64_t x = 0;
        if (!detail::pull_unsigned(r, std::numeric_limits<T>::max(), uint_expectation<T>(), x)) return false;
        out = static_cast<T>(x);
        return true;
    } else if constexpr (WireEnum<T>) {
        return detail::pull_enum(r, out);
    } else if constexpr (Record<T>) {
        return detail::pull_record(r, out);
    } else {
        // Types of other modules declare their own overload, found by argument-dependent lookup.
        static_assert(sizeof(T) == 0, "no text reader for this type");
    }
}

template <class T>
bool pull_value(PullReader& r, std::optional<T>& out) {
    r.skip_ws();
    if (!r.at_end() && r.peek() == 'n') {
        out.reset();
        return r.parse_literal("null");
    }
    out.emplace();
    return pull_value(r, *out);
}

template <class T>
bool pull_value(PullReader& r, std::vector<T>& out) {
    r.skip_ws();
    if (r.at_end()) return r.fail("EOF while parsing a value");
    if (r.peek() != '[') return r.invalid_type_here("a sequence");
    if (!r.enter()) return false;
    r.advance();
    out.clear();
    for (bool first = true;; first = false) {
        bool more = false;
        if (!r.next_element(first, more)) return false;
        if (!more) break;
        out.emplace_back();
        if (!pull_value(r, out.back())) return false;
    }
    r.leave();
    return true;
}

// Reads the whole text as one T; only whitespace may follow. The error carries its position.
template <class T>
ReadResult<T> read_text(std::string_view text) {
    PullReader r(text);
    T out{};
    if (!pull_value(r, out)) return tl::unexpected(r.message());
    r.skip_ws();
    if (!r.at_end()) {
        r.fail_at_next("trailing characters");
        return tl::unexpected(r.message());
    }
    return out;
}

}  // namespace zelkor::json
