#include "json/value.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "json/parse.hpp"
#include "json/pull.hpp"
#include "json/text.hpp"
#include "utils/secret_text.hpp"

namespace zelkor::json {

std::string describe(const nlohmann::json& v) {
    using T = nlohmann::json::value_t;
    switch (v.type()) {
        case T::null: return "null";
        case T::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case T::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
        case T::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case T::number_float: return fmt::format("floating point `{}`", format_float(v.get<double>()));
        case T::string: return "string " + quote_debug(utils::shown_value(v.get_ref<const std::string&>()));
        case T::array: return "sequence";
        case T::object: return "map";
        case T::binary: return "byte array";
        case T::discarded: break;
    }
    return "unit value";
}

// ---- values as text ----

namespace {

using TextAccess = Access<TextValue>;

// The decoded text of the well-formed string `quoted` (quotes included): views into the text
// when it holds no escape.
bool has_escape(std::string_view quoted) { return quoted.find('\\') != std::string_view::npos; }

std::string decode_string(std::string_view quoted) {
    if (!has_escape(quoted)) return std::string(quoted.substr(1, quoted.size() - 2));
    PullReader r(quoted);
    std::string out;
    r.parse_string(out);
    return out;
}

}  // namespace

TextValue::TextValue(std::string_view text) {
    std::size_t begin = TextAccess::skip_ws(text, after_byte_order_mark(text));
    std::size_t end = text.size();
    while (end > begin &&
           (text[end - 1] == ' ' || text[end - 1] == '\n' || text[end - 1] == '\t' || text[end - 1] == '\r')) {
        --end;
    }
    text_ = begin < end ? text.substr(begin, end - begin) : std::string_view("null");
}

MemberList<TextValue> TextMembers::list() const {
    MemberList<TextValue> out;
    out.reserve(members.size());
    for (const auto& [key, value] : members) out.emplace_back(key, &value);
    return out;
}

TextMembers text_members(const TextValue& v) {
    struct Found {
        std::size_t key_at;   // offset of the key's opening quote
        std::size_t key_end;  // just past its closing quote
        TextValue value;
    };
    const std::string_view t = v.text();
    std::vector<Found> found;
    std::size_t escaped = 0;
    std::size_t pos = TextAccess::skip_ws(t, 1);
    while (t[pos] != '}') {
        const std::size_t key_end = TextAccess::end_of_value(t, pos);
        escaped += has_escape(t.substr(pos, key_end - pos)) ? 1 : 0;
        const std::size_t value_at = TextAccess::skip_ws(t, TextAccess::skip_ws(t, key_end) + 1);  // past the colon
        const std::size_t value_end = TextAccess::end_of_value(t, value_at);
        found.push_back({pos, key_end, TextValue(t.substr(value_at, value_end - value_at))});
        pos = TextAccess::skip_ws(t, value_end);
        if (t[pos] == ',') pos = TextAccess::skip_ws(t, pos + 1);
    }
    TextMembers out;
    out.decoded.reserve(escaped);
    out.members.reserve(found.size());
    for (const Found& f : found) {
        const std::string_view quoted = t.substr(f.key_at, f.key_end - f.key_at);
        if (has_escape(quoted)) {
            out.decoded.push_back(decode_string(quoted));
            out.members.emplace_back(out.decoded.back(), f.value);
        } else {
            out.members.emplace_back(quoted.substr(1, quoted.size() - 2), f.value);
        }
    }
    // As a parsed object holds them: in byte order of the keys, a repeated key with its last value.
    std::stable_sort(out.members.begin(), out.members.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    auto kept = out.members.begin();
    for (auto it = out.members.begin(); it != out.members.end(); ++it) {
        const auto next = it + 1;
        if (next != out.members.end() && next->first == it->first) continue;
        *kept++ = *it;
    }
    out.members.erase(kept, out.members.end());
    return out;
}

TextAccess::Number TextAccess::number(const TextValue& v) {
    PullReader r(v.text());
    PullReader::Number n;
    r.parse_number(n);
    Number out;
    out.kind = n.kind == PullReader::Number::Unsigned ? Number::Unsigned
               : n.kind == PullReader::Number::Signed ? Number::Signed
                                                      : Number::Float;
    out.u = n.u;
    out.i = n.i;
    out.f = n.f;
    return out;
}

std::string TextAccess::get_string(const TextValue& v) { return decode_string(v.text()); }

std::size_t TextAccess::end_of_value(std::string_view t, std::size_t pos) {
    const char c = t[pos];
    if (c == '"') {
        // The closing quote is the first one after an even run of backslashes.
        const std::size_t start = pos + 1;
        for (pos = start;;) {
            const auto* quote = static_cast<const char*>(std::memchr(t.data() + pos, '"', t.size() - pos));
            const auto at = static_cast<std::size_t>(quote - t.data());
            std::size_t escapes = 0;
            while (at - escapes > start && t[at - escapes - 1] == '\\') ++escapes;
            if (escapes % 2 == 0) return at + 1;
            pos = at + 1;
        }
    }
    if (c == '[' || c == '{') {
        std::size_t depth = 0;
        while (true) {
            const char d = t[pos];
            if (d == '"') {
                pos = end_of_value(t, pos);
                continue;
            }
            if (d == '[' || d == '{') {
                ++depth;
            } else if ((d == ']' || d == '}') && --depth == 0) {
                return pos + 1;
            }
            ++pos;
        }
    }
    // A literal or a number.
    while (pos < t.size()) {
        const char d = t[pos];
        if (d == ',' || d == ']' || d == '}' || d == ' ' || d == '\n' || d == '\t' || d == '\r') break;
        ++pos;
    }
    return pos;
}

std::size_t TextAccess::size(const TextValue& v) {
    if (is_object(v)) return text_members(v).members.size();
    std::size_t n = 0;
    for_each_element(v, [&](const TextValue&) {
        ++n;
        return true;
    });
    return n;
}

std::string TextAccess::only_key(const TextValue& v) { return std::string(text_members(v).members.front().first); }

TextValue TextAccess::only_value(const TextValue& v) { return text_members(v).members.front().second; }

std::string TextAccess::describe(const TextValue& v) {
    switch (v.kind()) {
        case 'n': return "null";
        case 't': return "boolean `true`";
        case 'f': return "boolean `false`";
        case '"': return "string " + quote_debug(utils::shown_value(get_string(v)));
        case '[': return "sequence";
        case '{': return "map";
        default: break;
    }
    const Number n = number(v);
    switch (n.kind) {
        case Number::Unsigned: return fmt::format("integer `{}`", n.u);
        case Number::Signed: return fmt::format("integer `{}`", n.i);
        case Number::Float: break;
    }
    return fmt::format("floating point `{}`", format_float(n.f));
}

nlohmann::json TextAccess::to_json(const TextValue& v) { return parse(v.text()).value_or(nullptr); }

std::size_t TextAccess::reserve_bytes(const TextValue& v) { return std::max(kMaxReserveBytes, 8 * v.text().size()); }

}  // namespace zelkor::json
