#pragma once
// The record reader shared by every request record. A record declares a table of its fields
// (`RecordTraits<R>`: name, member, required or not, and optionally a rule of its own); one
// generic reader walks the table over an object form (members in the visiting order of the
// value, the first failure ends reading, then "missing field" in declared order) or an array
// form (values by position). Absent fields keep the values the record's own member
// initialisers give them; optional fields are std::optional and read JSON null as none.
//
// Value types are read by `read_value` overloads found by type (bool, text, unsigned
// integers, lists, maps from text, optional values, "string or map" enums with
// `EnumTraits<E>`, records with `RecordTraits<R>`), or by a per-field rule struct with
// `static bool read(const V&, T&, ReadContext&)` and `static nlohmann::ordered_json write(const T&)`.
//
// Nothing here depends on how the value was parsed: values are reached through `Access<V>`
// (json/value.hpp: a parsed value, or the text a value was written in, read in place), members
// through a walk in the value's own order, and repeated members of a walk are caught ("duplicate
// field"). JSON text read in document order, with positions in the messages, goes through the
// pull reader of json/pull.hpp over the same tables.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "json/value.hpp"
#include "utils/secret_text.hpp"

namespace zelkor::json {

template <class T>
using ReadResult = tl::expected<T, std::string>;

enum class UnknownKeys { Reject, Skip };

// Specialised per record: `static constexpr std::string_view name`, `static constexpr
// UnknownKeys unknown_keys`, `static constexpr std::tuple fields` built with field()/required().
template <class R>
struct RecordTraits;
// Specialised per enum of unit variants: `static constexpr std::array<std::string_view, N> names`,
// the wire names by ordinal (the enumerators must be 0..N-1 in declared order).
template <class E>
struct EnumTraits;

template <class T>
concept Record = requires {
    RecordTraits<T>::name;
    RecordTraits<T>::fields;
};
template <class T>
concept WireEnum = std::is_enum_v<T> && requires { EnumTraits<T>::names; };

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_names(std::span<const std::string_view> names);

// State of one reading: the first error's text, and whether the values being read are members
// that a flattened record set aside (which changes two details of the messages and rules).
class ReadContext {
public:
    bool buffered = false;
    // Set while the value of a secret field (utils::is_secret_key) is read: the messages then
    // name the kind of value found ("integer"), never the value.
    bool secret = false;

    const std::string& error() const { return error_; }
    std::string take_error() { return std::move(error_); }

    // Each records its text and returns false, so rules can `return cx.invalid_type(...)`.
    bool fail(std::string text);
    bool invalid_type(std::string_view found, std::string_view expected);
    bool invalid_value(std::string_view found, std::string_view expected);
    bool invalid_length(std::size_t length, std::string_view expected);
    bool missing_field(std::string_view name);
    bool duplicate_field(std::string_view name);
    bool unknown_field(std::string_view key, std::span<const std::string_view> names);
    bool unknown_variant(std::string_view name, std::span<const std::string_view> names);

    // Expectation for an array form longer than the record: "fewer elements in array", or for
    // set-aside members "{} elements in sequence" with the field count.
    std::string surplus_expectation(std::size_t field_count) const;

private:
    std::string error_;
};

// Marks `cx` as reading a secret field's value while alive.
class SecretScope {
public:
    SecretScope(ReadContext& cx, bool secret) : cx_(cx), was_(cx.secret) { cx.secret = was_ || secret; }
    ~SecretScope() { cx_.secret = was_; }
    SecretScope(const SecretScope&) = delete;
    SecretScope& operator=(const SecretScope&) = delete;

private:
    ReadContext& cx_;
    bool was_;
};

// ---- field tables ----

struct AutoRule {};

template <class R, class M, class Rule = AutoRule>
struct Field {
    using record_type = R;
    using member_type = M;
    using rule = Rule;
    std::string_view name;
    M R::*member;
    bool required;
};

template <class Rule = AutoRule, class R, class M>
constexpr Field<R, M, Rule> field(std::string_view name, M R::*member) {
    return {name, member, false};
}
template <class Rule = AutoRule, class R, class M>
constexpr Field<R, M, Rule> required(std::string_view name, M R::*member) {
    return {name, member, true};
}

template <class T>
inline constexpr bool is_uint_v = std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>;

template <class T>
constexpr std::string_view uint_expectation() {
    if constexpr (sizeof(T) == 1) return "u8";
    else if constexpr (sizeof(T) == 2) return "u16";
    else if constexpr (sizeof(T) == 4) return "u32";
    else return "u64";
}

// ---- value readers (declared first so they can find each other) ----

template <class V>
bool read_value(const V& v, bool& out, ReadContext& cx);
template <class V>
bool read_value(const V& v, std::string& out, ReadContext& cx);
template <class V, class T>
    requires is_uint_v<T>
bool read_value(const V& v, T& out, ReadContext& cx);
template <class V>
bool read_value(const V& v, nlohmann::json& out, ReadContext& cx);
template <class V, class T>
bool read_value(const V& v, std::optional<T>& out, ReadContext& cx);
template <class V, class T>
bool read_value(const V& v, std::vector<T>& out, ReadContext& cx);
template <class V, class T>
bool read_value(const V& v, std::map<std::string, T>& out, ReadContext& cx);
template <class V, WireEnum E>
bool read_value(const V& v, E& out, ReadContext& cx);
template <class V, Record R>
bool read_value(const V& v, R& out, ReadContext& cx);

nlohmann::ordered_json write_value(bool v);
nlohmann::ordered_json write_value(const std::string& v);
template <class T>
    requires is_uint_v<T>
nlohmann::ordered_json write_value(T v);
nlohmann::ordered_json write_value(const nlohmann::json& v);
template <class T>
nlohmann::ordered_json write_value(const std::optional<T>& v);
template <class T>
nlohmann::ordered_json write_value(const std::vector<T>& v);
template <class T>
nlohmann::ordered_json write_value(const std::map<std::string, T>& v);
template <WireEnum E>
nlohmann::ordered_json write_value(E v);
template <Record R>
nlohmann::ordered_json write_value(const R& v);

// ---- table helpers ----

namespace detail {

template <class R>
inline constexpr std::size_t field_count = std::tuple_size_v<std::remove_cvref_t<decltype(RecordTraits<R>::fields)>>;

template <class R, std::size_t... I>
constexpr auto names_of(std::index_sequence<I...>) {
    return std::array<std::string_view, sizeof...(I)>{std::get<I>(RecordTraits<R>::fields).name...};
}
template <class R, std::size_t... I>
constexpr auto required_of(std::index_sequence<I...>) {
    return std::array<bool, sizeof...(I)>{std::get<I>(RecordTraits<R>::fields).required...};
}
template <class R>
inline constexpr auto field_names = names_of<R>(std::make_index_sequence<field_count<R>>{});
template <class R>
inline constexpr auto field_required = required_of<R>(std::make_index_sequence<field_count<R>>{});

template <class R>
std::size_t field_index(std::string_view key) {
    constexpr auto& names = field_names<R>;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == key) return i;
    }
    return names.size();
}

std::string struct_expectation(std::string_view name);
std::string struct_length_expectation(std::string_view name, std::size_t field_count);

template <class F, class V, class R>
bool read_field(const F& f, const V& v, R& out, ReadContext& cx) {
    const SecretScope scope(cx, utils::is_secret_key(f.name));
    if constexpr (std::is_same_v<typename F::rule, AutoRule>) {
        return read_value(v, out.*(f.member), cx);
    } else {
        return F::rule::read(v, out.*(f.member), cx);
    }
}

template <class R, class V, std::size_t... I>
bool read_field_at(std::size_t i, const V& v, R& out, ReadContext& cx, std::index_sequence<I...>) {
    bool ok = false;
    (void)((i == I && ((ok = read_field(std::get<I>(RecordTraits<R>::fields), v, out, cx)), true)) || ...);
    return ok;
}

// Object form over any member walk: `for_each(fn)` calls fn(key, value) in visiting order
// until fn returns false. With `known_only` keys that name no field are passed over whatever
// the record's policy (a flattened record takes only its own fields from the set-aside members).
template <class R, class V, class ForEach>
bool read_members(ForEach&& for_each, R& out, ReadContext& cx, bool known_only) {
    constexpr std::size_t n = field_count<R>;
    static_assert(n <= 64, "record tables hold at most 64 fields");
    const bool reject = !known_only && RecordTraits<R>::unknown_keys == UnknownKeys::Reject;
    std::uint64_t seen = 0;
    const bool ok = for_each([&](std::string_view key, const V& value) -> bool {
        const std::size_t i = field_index<R>(key);
        if (i == n) return reject ? cx.unknown_field(key, field_names<R>) : true;
        const std::uint64_t bit = std::uint64_t{1} << i;
        if (seen & bit) return cx.duplicate_field(field_names<R>[i]);
        seen |= bit;
        return read_field_at<R>(i, value, out, cx, std::make_index_sequence<n>{});
    });
    if (!ok) return false;
    for (std::size_t i = 0; i < n; ++i) {
        if (field_required<R>[i] && !(seen & (std::uint64_t{1} << i))) return cx.missing_field(field_names<R>[i]);
    }
    return true;
}

// Array form: element i is field i; a required field past the end fails with its position,
// elements beyond the last field fail after the others were read.
template <class R, class V>
bool read_elements(const V& v, R& out, ReadContext& cx) {
    using A = Access<V>;
    constexpr std::size_t n = field_count<R>;
    std::size_t len = 0;
    const bool ok = A::for_each_element(v, [&](const V& e) {
        const std::size_t i = len++;
        return i >= n || read_field_at<R>(i, e, out, cx, std::make_index_sequence<n>{});
    });
    if (!ok) return false;
    for (std::size_t i = len; i < n; ++i) {
        if (field_required<R>[i]) return cx.invalid_length(i, struct_length_expectation(RecordTraits<R>::name, n));
    }
    if (len > n) return cx.invalid_length(len, cx.surplus_expectation(n));
    return true;
}

template <class F, class R>
nlohmann::ordered_json write_field(const F& f, const R& in) {
    if constexpr (std::is_same_v<typename F::rule, AutoRule>) {
        return write_value(in.*(f.member));
    } else {
        return F::rule::write(in.*(f.member));
    }
}

}  // namespace detail

// ---- value readers ----

template <class V>
bool read_value(const V& v, bool& out, ReadContext& cx) {
    using A = Access<V>;
    if (!A::is_bool(v)) return cx.invalid_type(A::describe(v), "a boolean");
    out = A::get_bool(v);
    return true;
}

template <class V>
bool read_value(const V& v, std::string& out, ReadContext& cx) {
    using A = Access<V>;
    if (!A::is_string(v)) return cx.invalid_type(A::describe(v), "a string");
    out = A::get_string(v);
    return true;
}

template <class V, class T>
    requires is_uint_v<T>
bool read_value(const V& v, T& out, ReadContext& cx) {
    using A = Access<V>;
    constexpr auto max = std::numeric_limits<T>::max();
    if (A::is_unsigned(v)) {
        const std::uint64_t x = A::get_unsigned(v);
        if (x > max) return cx.invalid_value(A::describe(v), uint_expectation<T>());
        out = static_cast<T>(x);
        return true;
    }
    if (A::is_signed(v)) {
        const std::int64_t x = A::get_signed(v);
        if (x < 0 || static_cast<std::uint64_t>(x) > max) return cx.invalid_value(A::describe(v), uint_expectation<T>());
        out = static_cast<T>(x);
        return true;
    }
    return cx.invalid_type(A::describe(v), uint_expectation<T>());
}

// Any JSON value, kept unchanged.
template <class V>
bool read_value(const V& v, nlohmann::json& out, ReadContext&) {
    out = Access<V>::to_json(v);
    return true;
}

template <class V, class T>
bool read_value(const V& v, std::optional<T>& out, ReadContext& cx) {
    if (Access<V>::is_null(v)) {
        out.reset();
        return true;
    }
    out.emplace();
    return read_value(v, *out, cx);
}

template <class V, class T>
bool read_value(const V& v, std::vector<T>& out, ReadContext& cx) {
    using A = Access<V>;
    if (!A::is_array(v)) return cx.invalid_type(A::describe(v), "a sequence");
    const std::size_t len = A::size(v);
    out.clear();
    out.reserve(std::min(len, A::reserve_bytes(v) / sizeof(T)));
    return A::for_each_element(v, [&](const V& e) {
        out.emplace_back();
        return read_value(e, out.back(), cx);
    });
}

template <class V, class T>
bool read_value(const V& v, std::map<std::string, T>& out, ReadContext& cx) {
    using A = Access<V>;
    if (!A::is_object(v)) return cx.invalid_type(A::describe(v), "a map");
    out.clear();
    return A::for_each_member(v, [&](std::string_view key, const V& value) {
        auto it = out.emplace_hint(out.end(), std::string(key), T{});
        it->second = T{};  // a repeated key (document-order input) keeps only its last value
        return read_value(value, it->second, cx);
    });
}

// "String or map" form: "name", or {"name": null}.
template <class V, WireEnum E>
bool read_value(const V& v, E& out, ReadContext& cx) {
    using A = Access<V>;
    constexpr auto& names = EnumTraits<E>::names;
    const auto by_name = [&](std::string_view name) {
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i] == name) {
                out = static_cast<E>(i);
                return true;
            }
        }
        return cx.unknown_variant(name, names);
    };
    if (A::is_string(v)) return by_name(A::get_string(v));
    if (A::is_object(v)) {
        if (A::size(v) != 1) return cx.invalid_value("map", "map with a single key");
        if (!by_name(A::only_key(v))) return false;
        const V& unit = A::only_value(v);
        // Set-aside members also take an empty object for the unit value.
        if (A::is_null(unit) || (cx.buffered && A::is_object(unit) && A::size(unit) == 0)) return true;
        return cx.invalid_type(A::describe(unit), "unit");
    }
    return cx.invalid_type(A::describe(v), "string or map");
}

template <class V, Record R>
bool read_value(const V& v, R& out, ReadContext& cx) {
    using A = Access<V>;
    if (A::is_object(v)) {
        return detail::read_members<R, V>([&](auto&& fn) { return A::for_each_member(v, fn); }, out, cx, false);
    }
    if (A::is_array(v)) return detail::read_elements(v, out, cx);
    return cx.invalid_type(A::describe(v), detail::struct_expectation(RecordTraits<R>::name));
}

// Reads a value whose errors are only a test: runs in a scratch context (the value is read as
// set-aside content) and leaves `cx` untouched. Used for untagged alternatives.
template <class T, class V>
bool try_read_value(const V& v, T& out, const ReadContext&) {
    ReadContext scratch;
    scratch.buffered = true;
    return read_value(v, out, scratch);
}

// ---- flattened params: one member taken out, the rest read as an embedded record ----

// `members` in walking order. `taken_key` is read at once when met ("duplicate field" when met
// again); every other member is set aside. Without it: "missing field". Then `rest` is read from
// the set-aside members, taking only the keys that name its fields.
template <class V, class Taken, Record R>
bool read_flattened_members(const MemberList<V>& members, std::string_view taken_key, Taken& taken, R& rest,
                            ReadContext& cx) {
    MemberList<V> aside;
    aside.reserve(members.size());
    bool have = false;
    for (const auto& [key, value] : members) {
        if (key == taken_key) {
            if (have) return cx.duplicate_field(taken_key);
            have = true;
            if (!read_value(*value, taken, cx)) return false;
        } else {
            aside.emplace_back(key, value);
        }
    }
    if (!have) return cx.missing_field(taken_key);
    const bool was_buffered = cx.buffered;
    cx.buffered = true;
    const bool ok = detail::read_members<R, V>(
        [&](auto&& fn) {
            for (const auto& [key, value] : aside) {
                if (!fn(key, *value)) return false;
            }
            return true;
        },
        rest, cx, true);
    cx.buffered = was_buffered;
    return ok;
}

// The params value must be an object ("struct {record_name}" otherwise).
template <class V, class Taken, Record R>
bool read_flattened(const V& v, std::string_view record_name, std::string_view taken_key, Taken& taken, R& rest,
                    ReadContext& cx) {
    using A = Access<V>;
    if (!A::is_object(v)) return cx.invalid_type(A::describe(v), detail::struct_expectation(record_name));
    return A::with_members(
        v, [&](const MemberList<V>& members) { return read_flattened_members(members, taken_key, taken, rest, cx); });
}

// ---- entry points ----

// The params record P of a flattened form: `taken_key` read into `P::*taken`, the other members
// into the record `P::*rest`.
template <class P, class V, class Taken, Record R>
ReadResult<P> read_flattened_params(const V& v, std::string_view record_name, std::string_view taken_key,
                                    Taken P::*taken, R P::*rest) {
    ReadContext cx;
    P out{};
    if (!read_flattened(v, record_name, taken_key, out.*taken, out.*rest, cx)) return tl::unexpected(cx.take_error());
    return out;
}

template <class T, class V>
ReadResult<T> read(const V& v) {
    ReadContext cx;
    T out{};
    if (!read_value(v, out, cx)) return tl::unexpected(cx.take_error());
    return out;
}

template <class Rule, class T, class V>
ReadResult<T> read_with(const V& v) {
    ReadContext cx;
    T out{};
    if (!Rule::read(v, out, cx)) return tl::unexpected(cx.take_error());
    return out;
}

// ---- writers: records as objects in declared order, every field written (none as null) ----

inline nlohmann::ordered_json write_value(bool v) { return v; }
inline nlohmann::ordered_json write_value(const std::string& v) { return v; }
template <class T>
    requires is_uint_v<T>
nlohmann::ordered_json write_value(T v) {
    return static_cast<std::uint64_t>(v);
}
inline nlohmann::ordered_json write_value(const nlohmann::json& v) { return nlohmann::ordered_json(v); }
template <class T>
nlohmann::ordered_json write_value(const std::optional<T>& v) {
    return v ? write_value(*v) : nlohmann::ordered_json(nullptr);
}
template <class T>
nlohmann::ordered_json write_value(const std::vector<T>& v) {
    auto out = nlohmann::ordered_json::array();
    for (const auto& e : v) out.push_back(write_value(e));
    return out;
}
template <class T>
nlohmann::ordered_json write_value(const std::map<std::string, T>& v) {
    auto out = nlohmann::ordered_json::object();
    for (const auto& [k, e] : v) out[k] = write_value(e);
    return out;
}
template <WireEnum E>
nlohmann::ordered_json write_value(E v) {
    return std::string(EnumTraits<E>::names[static_cast<std::size_t>(v)]);
}
template <Record R>
nlohmann::ordered_json write_value(const R& v) {
    auto out = nlohmann::ordered_json::object();
    std::apply([&](const auto&... f) { ((out[std::string(f.name)] = detail::write_field(f, v)), ...); },
               RecordTraits<R>::fields);
    return out;
}

template <WireEnum E>
constexpr std::string_view wire_name(E v) {
    return EnumTraits<E>::names[static_cast<std::size_t>(v)];
}

}  // namespace zelkor::json
