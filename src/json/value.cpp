#include "json/value.hpp"

#include <algorithm>
#include <cstring>
#include <deque>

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

namespace {

// Sorts the members as the reader visits them (byte order of the keys; among repeated keys,
// document order, which is the order of their values in the text) and keeps the last of each
// key. Escaped keys that were dropped give back their decoded copies.
void keep_last_of_each_key(TextMembers& m, std::string_view text) {
    auto& members = m.members;
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first < b.first;
        return a.second.text().data() < b.second.text().data();
    });
    auto kept = members.begin();
    for (auto it = members.begin(); it != members.end(); ++it) {
        const auto next = it + 1;
        if (next != members.end() && next->first == it->first) continue;
        *kept++ = *it;
    }
    members.erase(kept, members.end());
    if (m.decoded.size() <= members.size()) return;
    const auto in_text = [&](std::string_view key) {
        return key.data() >= text.data() && key.data() <= text.data() + text.size();
    };
    std::deque<std::string> decoded;
    for (auto& member : members) {
        if (in_text(member.first)) continue;
        decoded.emplace_back(member.first);
        member.first = decoded.back();
    }
    m.decoded.swap(decoded);
}

}  // namespace

TextMembers text_members(const TextValue& v) {
    // As a parsed object holds them: in byte order of the keys, a repeated key with its last
    // value. Repeated keys are let go while the object is walked (each time the list has doubled
    // since it was last sorted), so a key written a million times costs one member, not a
    // million: the list never holds more than twice the distinct keys.
    static constexpr std::size_t kFirstSort = 64;
    const std::string_view t = v.text();
    TextMembers out;
    std::size_t sort_at = kFirstSort;
    std::size_t pos = TextAccess::skip_ws(t, 1);
    while (t[pos] != '}') {
        const std::size_t key_end = TextAccess::end_of_value(t, pos);
        const std::string_view quoted = t.substr(pos, key_end - pos);
        const std::size_t value_at = TextAccess::skip_ws(t, TextAccess::skip_ws(t, key_end) + 1);  // past the colon
        const std::size_t value_end = TextAccess::end_of_value(t, value_at);
        std::string_view key = quoted.substr(1, quoted.size() - 2);
        if (has_escape(quoted)) {
            out.decoded.push_back(decode_string(quoted));
            key = out.decoded.back();
        }
        out.members.emplace_back(key, TextValue(t.substr(value_at, value_end - value_at)));
        if (out.members.size() >= sort_at) {
            keep_last_of_each_key(out, t);
            sort_at = std::max(kFirstSort, 2 * out.members.size());
        }
        pos = TextAccess::skip_ws(t, value_end);
        if (t[pos] == ',') pos = TextAccess::skip_ws(t, pos + 1);
    }
    keep_last_of_each_key(out, t);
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
