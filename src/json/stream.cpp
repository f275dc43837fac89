#include "json/stream.hpp"

#include <charconv>

#include <nlohmann/json.hpp>

#include "json/write.hpp"

namespace zelkor::json {

namespace {

// Printable ASCII other than the quote and the backslash: written as it is.
bool plain(std::string_view text) {
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b >= 0x7F || c == '"' || c == '\\') return false;
    }
    return true;
}

template <class N>
void append_number(std::string& out, N value) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, res.ptr);
}

}  // namespace

void append_string(std::string& out, std::string_view text) {
    if (plain(text)) {
        out.push_back('"');
        out.append(text);
        out.push_back('"');
        return;
    }
    // Escapes and invalid bytes: the value writer's own rules, so that the bytes cannot differ.
    append(out, nlohmann::json(std::string(text)), Layout::Compact);
}

void StreamWriter::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (!has_value_.empty()) {
        if (has_value_.back()) out_.push_back(',');
        has_value_.back() = true;
    }
}

void StreamWriter::open(char bracket) {
    before_value();
    out_.push_back(bracket);
    has_value_.push_back(false);
}

void StreamWriter::close(char bracket) {
    has_value_.pop_back();
    out_.push_back(bracket);
}

void StreamWriter::begin_object() { open('{'); }
void StreamWriter::end_object() { close('}'); }
void StreamWriter::begin_array() { open('['); }
void StreamWriter::end_array() { close(']'); }

void StreamWriter::key(std::string_view name) {
    before_value();
    append_string(out_, name);
    out_.push_back(':');
    after_key_ = true;
}

void StreamWriter::string(std::string_view text) {
    before_value();
    append_string(out_, text);
}

void StreamWriter::number(std::uint64_t value) {
    before_value();
    append_number(out_, value);
}

void StreamWriter::number(std::int64_t value) {
    before_value();
    append_number(out_, value);
}

std::string pretty_from_compact(std::string_view compact) {
    std::string out;
    out.reserve(compact.size() * 2);
    std::size_t depth = 0;
    const auto new_line = [&] {
        out.push_back('\n');
        out.append(depth * 2, ' ');
    };
    for (std::size_t i = 0; i < compact.size(); ++i) {
        const char c = compact[i];
        switch (c) {
            case '"': {
                // A string as it stands, escapes included.
                const std::size_t start = i++;
                while (i < compact.size() && compact[i] != '"') i += compact[i] == '\\' ? 2 : 1;
                out.append(compact.substr(start, i - start + 1));
                break;
            }
            case '{':
            case '[':
                if (i + 1 < compact.size() && compact[i + 1] == (c == '{' ? '}' : ']')) {
                    out.push_back(c);
                    out.push_back(compact[++i]);
                    break;
                }
                out.push_back(c);
                ++depth;
                new_line();
                break;
            case '}':
            case ']':
                --depth;
                new_line();
                out.push_back(c);
                break;
            case ',':
                out.push_back(',');
                new_line();
                break;
            case ':': out.append(": "); break;
            default: out.push_back(c);
        }
    }
    return out;
}

}  // namespace zelkor::json
