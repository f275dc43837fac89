#pragma once
// Writes a JSON document straight into its text, compact, as it is walked: no value tree in
// between. The bytes are the ones `json::write_compact` gives for the same document built as a
// value (the same string escaping, invalid UTF-8 replaced by U+FFFD, integers in decimal); the
// caller writes object members in the order the value would hold them (for a generic object:
// ascending byte order of the names).
//
//     json::StreamWriter w(out);
//     w.begin_object();
//     w.key("id"); w.string(id);
//     w.key("port"); w.number(port);
//     w.end_object();
//
// Given a bound, the writer keeps the text only up to it: once the text passes the bound, `out`
// is cut to its first kCutHead bytes and the rest is written into a small scratch and let go, so
// that a text too large to be used costs its count of bytes and no more.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/write.hpp"

namespace zelkor::json {

class StreamWriter {
public:
    // What a cut text keeps of its beginning (enough for a debug line).
    static constexpr std::size_t kCutHead = 8u << 10;

    explicit StreamWriter(std::string& out, std::size_t keep_max = std::numeric_limits<std::size_t>::max())
        : out_(out), keep_max_(keep_max) {}

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    // A member's name; its value follows.
    void key(std::string_view name);
    void string(std::string_view text);
    void number(std::uint64_t value);
    void number(std::int64_t value);
    void null();
    // A string value written in parts; each part holds whole UTF-8 sequences.
    void begin_string();
    void string_part(std::string_view text);
    void end_string();

    // Room for `bytes` more of text, when they stay within the bound: a text whose size is known
    // before it is written is laid out once, never copied while it grows.
    void reserve(std::size_t bytes);

    // The size of the whole text written so far, kept or not.
    std::size_t size() const { return out_.size() + dropped_ + scratch_.size(); }
    // Whether the text passed the bound: `out` then holds only its first kCutHead bytes.
    bool cut() const { return sink_ != &out_; }

private:
    void before_value();
    void open(char bracket);
    void close(char bracket);
    // After each write: past the bound, what was written is counted and let go.
    void settle();

    std::string& out_;
    std::size_t keep_max_;
    std::string* sink_ = &out_;
    std::string scratch_;
    std::size_t dropped_ = 0;
    // One entry per open object or array: whether a value has been written in it yet.
    std::vector<bool> has_value_;
    bool after_key_ = false;
};

// Appends `text` as a JSON string, as `write_compact` writes a string value.
void append_string(std::string& out, std::string_view text);
// The order of two JSON strings as append_string writes them (`a` and `b` are what stands between
// their quotes) by the bytes they stand for: negative, zero or positive as std::string_view's
// compare orders the texts themselves. Equal texts have equal strings, and the other way round.
int compare_string_texts(std::string_view a, std::string_view b);

// The pretty layout (two-space indent) of a compact JSON text, laid out from the text itself: the
// bytes `write_pretty` gives for the value the text reads back to, members in their order in the
// text.
std::string pretty_from_compact(std::string_view compact);
// Of the same text only its first `max` + 1 bytes and its size, as write_head gives them: for a
// debug line about a reply written as text, which costs the head, never the whole layout.
WrittenHead pretty_head_from_compact(std::string_view compact, std::size_t max);
// The same of a text in groups of pieces, one after the other, cut anywhere.
WrittenHead pretty_head_from_compact(std::span<const std::span<const std::string_view>> compact, std::size_t max);

}  // namespace zelkor::json
