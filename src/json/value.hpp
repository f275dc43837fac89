#pragma once
// How the record reader looks at a JSON value. The reader's rules are written against
// `Access<V>`, so another document type can be read with the same record tables by providing
// its own specialisation: the parsed value (nlohmann::json), and the span of well-formed text a
// value was written in (TextValue), read in place without building a value.

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelkor::json {

template <class V>
struct Access;

// Lists reserve at most this much up front, whatever length the input claims.
inline constexpr std::size_t kMaxReserveBytes = 1024 * 1024;

// Members of an object as the reader visits them: ascending byte order of the keys, the last of
// repeated keys. The pointers stay valid while the object (and, for text, the list) lives.
template <class V>
using MemberList = std::vector<std::pair<std::string_view, const V*>>;

// The words the reader's messages use for a value found: "null", "boolean `true`",
// "integer `-1`", "floating point `5.0`", "string \"a\"", "sequence", "map".
std::string describe(const nlohmann::json& value);

template <>
struct Access<nlohmann::json> {
    using Value = nlohmann::json;

    static bool is_null(const Value& v) { return v.is_null(); }
    static bool is_bool(const Value& v) { return v.is_boolean(); }
    static bool is_string(const Value& v) { return v.is_string(); }
    static bool is_array(const Value& v) { return v.is_array(); }
    static bool is_object(const Value& v) { return v.is_object(); }
    static bool is_unsigned(const Value& v) { return v.is_number_unsigned(); }
    // Integers stored signed (negative ones from the parser; any built in code).
    static bool is_signed(const Value& v) { return v.is_number_integer() && !v.is_number_unsigned(); }

    static bool get_bool(const Value& v) { return v.get_ref<const Value::boolean_t&>(); }
    static const std::string& get_string(const Value& v) { return v.get_ref<const Value::string_t&>(); }
    static std::uint64_t get_unsigned(const Value& v) { return v.get_ref<const Value::number_unsigned_t&>(); }
    static std::int64_t get_signed(const Value& v) { return v.get_ref<const Value::number_integer_t&>(); }

    // Elements of an array, members of an object (distinct keys).
    static std::size_t size(const Value& v) { return v.size(); }
    // Calls fn(element) for each element of an array until fn returns false; returns false when
    // fn did.
    template <class Fn>
    static bool for_each_element(const Value& v, Fn&& fn) {
        for (const auto& e : v) {
            if (!fn(e)) return false;
        }
        return true;
    }
    // Calls fn(members) with the object's MemberList.
    template <class Fn>
    static bool with_members(const Value& v, Fn&& fn) {
        MemberList<Value> members;
        members.reserve(v.size());
        for (const auto& [key, value] : v.get_ref<const Value::object_t&>()) members.emplace_back(key, &value);
        return fn(std::as_const(members));
    }
    // Calls fn(key, value) for each member in visiting order (ascending byte order of the keys)
    // until fn returns false; returns false when fn did.
    template <class Fn>
    static bool for_each_member(const Value& v, Fn&& fn) {
        for (const auto& [key, value] : v.get_ref<const Value::object_t&>()) {
            if (!fn(std::string_view(key), value)) return false;
        }
        return true;
    }
    static bool object_is_empty(const Value& v) { return v.empty(); }
    // The single member of a one-member object.
    static std::string_view only_key(const Value& v) { return v.begin().key(); }
    static const Value& only_value(const Value& v) { return *v.begin(); }

    static std::string describe(const Value& v) { return json::describe(v); }
    static nlohmann::json to_json(const Value& v) { return v; }
    // What a list read from `v` may reserve up front, in bytes, whatever length `v` claims.
    static std::size_t reserve_bytes(const Value&) { return kMaxReserveBytes; }
};

// One value of a JSON text that json::check found well formed, as the span it was written in
// (no whitespace around it). Reading it gives what reading the parsed value gives, texts of
// errors included, while the text is the only copy of the request: nothing is decoded before a
// reader asks for it, and an object's keys are sorted only while its members are visited.
class TextValue {
public:
    TextValue() : text_("null") {}
    // `text` holds one well-formed value, whitespace around it and a byte order mark before it
    // allowed.
    explicit TextValue(std::string_view text);

    std::string_view text() const { return text_; }
    // '"', '{', '[', 't', 'f', 'n', or the first character of a number.
    char kind() const { return text_.front(); }

private:
    std::string_view text_;
};

// The members of an object written as text, sorted as the reader visits them (the last of
// repeated keys), with the keys written with escapes decoded beside them. Holds at most about
// twice the distinct keys while it is built, however often a key repeats.
struct TextMembers {
    std::vector<std::pair<std::string_view, TextValue>> members;
    std::deque<std::string> decoded;  // keeps its elements in place as it grows: the keys view them
    MemberList<TextValue> list() const;
};
TextMembers text_members(const TextValue& v);

template <>
struct Access<TextValue> {
    using Value = TextValue;

    struct Number {
        enum Kind { Unsigned, Signed, Float } kind = Unsigned;
        std::uint64_t u = 0;
        std::int64_t i = 0;
        double f = 0;
    };
    static Number number(const Value& v);

    static bool is_null(const Value& v) { return v.kind() == 'n'; }
    static bool is_bool(const Value& v) { return v.kind() == 't' || v.kind() == 'f'; }
    static bool is_string(const Value& v) { return v.kind() == '"'; }
    static bool is_array(const Value& v) { return v.kind() == '['; }
    static bool is_object(const Value& v) { return v.kind() == '{'; }
    static bool is_number(const Value& v) { return v.kind() == '-' || (v.kind() >= '0' && v.kind() <= '9'); }
    static bool is_unsigned(const Value& v) { return is_number(v) && number(v).kind == Number::Unsigned; }
    static bool is_signed(const Value& v) { return is_number(v) && number(v).kind == Number::Signed; }

    static bool get_bool(const Value& v) { return v.kind() == 't'; }
    static std::string get_string(const Value& v);
    static std::uint64_t get_unsigned(const Value& v) { return number(v).u; }
    static std::int64_t get_signed(const Value& v) { return number(v).i; }

    static std::size_t size(const Value& v);
    // Offset in `text` just past the value that starts at `pos`.
    static std::size_t end_of_value(std::string_view text, std::size_t pos);
    template <class Fn>
    static bool for_each_element(const Value& v, Fn&& fn) {
        const std::string_view t = v.text();
        std::size_t pos = skip_ws(t, 1);
        if (t[pos] == ']') return true;
        while (true) {
            const std::size_t end = end_of_value(t, pos);
            if (!fn(TextValue(t.substr(pos, end - pos)))) return false;
            pos = skip_ws(t, end);
            if (t[pos] == ']') return true;
            pos = skip_ws(t, pos + 1);  // past the comma
        }
    }
    template <class Fn>
    static bool with_members(const Value& v, Fn&& fn) {
        const TextMembers members = text_members(v);
        return fn(members.list());
    }
    template <class Fn>
    static bool for_each_member(const Value& v, Fn&& fn) {
        const TextMembers members = text_members(v);
        for (const auto& [key, value] : members.members) {
            if (!fn(key, value)) return false;
        }
        return true;
    }
    static bool object_is_empty(const Value& v) { return skip_ws(v.text(), 1) == v.text().size() - 1; }
    static std::string only_key(const Value& v);
    static TextValue only_value(const Value& v);

    static std::string describe(const Value& v);
    static nlohmann::json to_json(const Value& v);
    // A list reserves for as many elements as its text holds while they take at most 8 times the
    // text (growing, it would briefly hold its old and its new buffer); past that, as much as a
    // parsed value's list would, so that short elements that do not read reserve little.
    static std::size_t reserve_bytes(const Value& v);

    static std::size_t skip_ws(std::string_view text, std::size_t pos) {
        while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\n' || text[pos] == '\t' || text[pos] == '\r')) {
            ++pos;
        }
        return pos;
    }
};

}  // namespace zelkor::json
