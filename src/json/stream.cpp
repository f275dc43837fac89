#include "json/stream.hpp"

#include <algorithm>
#include <charconv>
#include <span>
#include <utility>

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

// Printable ASCII, quote and backslash included: written with those two escaped.
bool printable_ascii(std::string_view text) {
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b >= 0x7F) return false;
    }
    return true;
}

// The byte an escape or a byte of a string's text at `at` stands for, and the bytes it takes. The
// writer escapes only bytes below 0x20, the quote and the backslash, each as one escape.
std::pair<unsigned char, std::size_t> string_byte(std::string_view text, std::size_t at) {
    const auto b = static_cast<unsigned char>(text[at]);
    if (b != '\\' || at + 1 >= text.size()) return {b, 1};
    switch (text[at + 1]) {
        case 'b': return {'\b', 2};
        case 'f': return {'\f', 2};
        case 'n': return {'\n', 2};
        case 'r': return {'\r', 2};
        case 't': return {'\t', 2};
        case 'u': {
            unsigned value = 0;
            std::size_t i = at + 2;
            for (; i < text.size() && i < at + 6; ++i) {
                const char h = text[i];
                const unsigned digit = h >= '0' && h <= '9'   ? unsigned(h - '0')
                                       : h >= 'a' && h <= 'f' ? unsigned(h - 'a' + 10)
                                       : h >= 'A' && h <= 'F' ? unsigned(h - 'A' + 10)
                                                              : 0;
                value = value * 16 + digit;
            }
            return {static_cast<unsigned char>(value), i - at};
        }
        default: return {static_cast<unsigned char>(text[at + 1]), 2};
    }
}

}  // namespace

int compare_string_texts(std::string_view a, std::string_view b) {
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        if (a[i] == b[j] && a[i] != '\\') {
            ++i;
            ++j;
            continue;
        }
        const auto [x, x_size] = string_byte(a, i);
        const auto [y, y_size] = string_byte(b, j);
        if (x != y) return x < y ? -1 : 1;
        i += x_size;
        j += y_size;
    }
    if (i < a.size()) return 1;
    return j < b.size() ? -1 : 0;
}

void append_string(std::string& out, std::string_view text) {
    if (plain(text)) {
        out.push_back('"');
        out.append(text);
        out.push_back('"');
        return;
    }
    if (printable_ascii(text)) {
        // Quotes and backslashes, as a label or a comment in a pf rule has them.
        out.push_back('"');
        for (const char c : text) {
            if (c == '"' || c == '\\') out.push_back('\\');
            out.push_back(c);
        }
        out.push_back('"');
        return;
    }
    // Escapes and invalid bytes: the value writer's own rules, so that the bytes cannot differ.
    append(out, nlohmann::json(std::string(text)), Layout::Compact);
}

void StreamWriter::reserve(std::size_t bytes) {
    if (sink_ == &out_ && bytes <= keep_max_ - std::min(keep_max_, out_.size())) out_.reserve(out_.size() + bytes);
}

void StreamWriter::settle() {
    if (sink_->size() <= keep_max_) return;
    if (sink_ == &out_) {
        // The bound is passed: the text will not be used, only its size and its beginning.
        const std::size_t head = std::min(out_.size(), kCutHead);
        dropped_ += out_.size() - head;
        out_.resize(head);
        out_.shrink_to_fit();
        sink_ = &scratch_;
        keep_max_ = kCutHead;
        return;
    }
    dropped_ += scratch_.size();
    scratch_.clear();
}

void StreamWriter::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (!has_value_.empty()) {
        if (has_value_.back()) sink_->push_back(',');
        has_value_.back() = true;
    }
}

void StreamWriter::open(char bracket) {
    before_value();
    sink_->push_back(bracket);
    has_value_.push_back(false);
    settle();
}

void StreamWriter::close(char bracket) {
    has_value_.pop_back();
    sink_->push_back(bracket);
    settle();
}

void StreamWriter::begin_object() { open('{'); }
void StreamWriter::end_object() { close('}'); }
void StreamWriter::begin_array() { open('['); }
void StreamWriter::end_array() { close(']'); }

void StreamWriter::key(std::string_view name) {
    before_value();
    append_string(*sink_, name);
    sink_->push_back(':');
    after_key_ = true;
    settle();
}

void StreamWriter::string(std::string_view text) {
    before_value();
    append_string(*sink_, text);
    settle();
}

void StreamWriter::number(std::uint64_t value) {
    before_value();
    append_number(*sink_, value);
    settle();
}

void StreamWriter::number(std::int64_t value) {
    before_value();
    append_number(*sink_, value);
    settle();
}

void StreamWriter::null() {
    before_value();
    sink_->append("null");
    settle();
}

void StreamWriter::begin_string() {
    before_value();
    sink_->push_back('"');
}

void StreamWriter::string_part(std::string_view text) {
    if (text.empty()) return;
    if (plain(text)) {
        sink_->append(text);
    } else {
        // The escaped form without its quotes.
        std::string quoted;
        append_string(quoted, text);
        sink_->append(quoted, 1, quoted.size() - 2);
    }
    settle();
}

void StreamWriter::end_string() {
    sink_->push_back('"');
    settle();
}

namespace {

// Lays out a compact JSON text in the pretty layout, handing the text to `out` piece by piece
// (runs of bytes as they stand, brackets, line breaks and indents): what the caller keeps is up to
// it. The text may come in pieces cut anywhere (a reply published where its members stand): what
// a piece leaves open (a string, an escape, a bracket that may be empty) carries over to the next.
template <class Out>
class PrettyLayout {
public:
    explicit PrettyLayout(Out& out) : out_(out) {}

    void feed(std::string_view piece) {
        std::size_t run = 0;  // where the bytes of this piece not yet handed on begin
        const auto flush = [&](std::size_t to) {
            if (to > run) out_(piece.substr(run, to - run));
            run = to;
        };
        for (std::size_t i = 0; i < piece.size(); ++i) {
            const char c = piece[i];
            if (in_string_) {
                // A string as it stands, escapes included: part of the run.
                if (escaped_) {
                    escaped_ = false;
                } else if (c == '\\') {
                    escaped_ = true;
                } else if (c == '"') {
                    in_string_ = false;
                }
                continue;
            }
            if (open_ != 0) {
                const char open = open_;
                open_ = 0;
                if (c == (open == '{' ? '}' : ']')) {
                    out_(open == '{' ? std::string_view("{}") : std::string_view("[]"));  // an empty one as it stands
                    run = i + 1;
                    continue;
                }
                open_line(open);
            }
            switch (c) {
                case '"': in_string_ = true; break;
                case '{':
                case '[':
                    flush(i);
                    run = i + 1;
                    open_ = c;
                    break;
                case '}':
                case ']':
                    flush(i);
                    --depth_;
                    new_line();
                    break;
                case ',':
                    flush(i + 1);
                    new_line();
                    break;
                case ':':
                    flush(i + 1);
                    out_(std::string_view(" "));
                    break;
                default: break;
            }
        }
        flush(piece.size());
    }
    void finish() {
        if (open_ != 0) open_line(std::exchange(open_, 0));
    }

private:
    void new_line() {
        static constexpr std::string_view kSpaces = "                                                                ";
        out_(std::string_view("\n"));
        for (std::size_t indent = depth_ * kPrettyIndent; indent > 0;) {
            const std::size_t n = std::min(indent, kSpaces.size());
            out_(kSpaces.substr(0, n));
            indent -= n;
        }
    }
    void open_line(char open) {
        out_(open == '{' ? std::string_view("{") : std::string_view("["));
        ++depth_;
        new_line();
    }

    Out& out_;
    std::size_t depth_ = 0;
    bool in_string_ = false;
    bool escaped_ = false;
    // A bracket just opened, written once the next byte tells whether it is empty.
    char open_ = 0;
};

template <class Out>
void lay_out_pretty(std::span<const std::span<const std::string_view>> groups, Out&& out) {
    PrettyLayout layout(out);
    for (const auto group : groups) {
        for (const auto piece : group) layout.feed(piece);
    }
    layout.finish();
}

template <class Out>
void lay_out_pretty(std::string_view compact, Out&& out) {
    const std::span<const std::string_view> whole(&compact, 1);
    lay_out_pretty(std::span(&whole, 1), out);
}

}  // namespace

std::string pretty_from_compact(std::string_view compact) {
    std::string out;
    out.reserve(compact.size() * 2);
    lay_out_pretty(compact, [&](std::string_view bytes) { out.append(bytes); });
    return out;
}

WrittenHead pretty_head_from_compact(std::string_view compact, std::size_t max) {
    const std::span<const std::string_view> whole(&compact, 1);
    return pretty_head_from_compact(std::span(&whole, 1), max);
}

WrittenHead pretty_head_from_compact(std::span<const std::span<const std::string_view>> compact, std::size_t max) {
    WrittenHead shown;
    const std::size_t keep = max + 1;
    lay_out_pretty(compact, [&](std::string_view bytes) {
        if (shown.head.size() < keep) shown.head.append(bytes.substr(0, keep - shown.head.size()));
        shown.size += bytes.size();
    });
    return shown;
}

}  // namespace zelkor::json
