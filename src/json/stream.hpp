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

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zelkor::json {

class StreamWriter {
public:
    explicit StreamWriter(std::string& out) : out_(out) {}

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    // A member's name; its value follows.
    void key(std::string_view name);
    void string(std::string_view text);
    void number(std::uint64_t value);
    void number(std::int64_t value);

private:
    void before_value();
    void open(char bracket);
    void close(char bracket);

    std::string& out_;
    // One entry per open object or array: whether a value has been written in it yet.
    std::vector<bool> has_value_;
    bool after_key_ = false;
};

// Appends `text` as a JSON string, as `write_compact` writes a string value.
void append_string(std::string& out, std::string_view text);

// The pretty layout (two-space indent) of a compact JSON text, laid out from the text itself: the
// bytes `write_pretty` gives for the value the text reads back to, members in their order in the
// text. For a debug line about a reply written as text, without reading it into a value.
std::string pretty_from_compact(std::string_view compact);

}  // namespace zelkor::json
