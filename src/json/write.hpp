#pragma once
// How the daemon writes JSON. Generic values (nlohmann::json) come out with object members in
// ascending byte order of their names; records are written field by field in declared order
// (nlohmann::ordered_json, or ObjectWriter when the members are generic values). Compact on the
// wire, two-space pretty for debug logs and LKG files. Texts that are not valid UTF-8 (host
// output) are written with U+FFFD in place of each bad byte; writing never throws.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zelkor::json {

enum class Layout { Compact, Pretty };

std::string write(const nlohmann::json& value, Layout layout);
std::string write(const nlohmann::ordered_json& value, Layout layout);
inline std::string write_compact(const nlohmann::json& v) { return write(v, Layout::Compact); }
inline std::string write_pretty(const nlohmann::json& v) { return write(v, Layout::Pretty); }
inline std::string write_compact(const nlohmann::ordered_json& v) { return write(v, Layout::Compact); }
inline std::string write_pretty(const nlohmann::ordered_json& v) { return write(v, Layout::Pretty); }

// The start of what `write` gives, without the text as a whole: its first `max` + 1 bytes (all
// of it when shorter) and its length. For a debug line about a large value.
struct WrittenHead {
    std::string head;
    std::size_t size = 0;
};
WrittenHead write_head(const nlohmann::json& value, Layout layout, std::size_t max);

// Spaces per level of the pretty layout.
inline constexpr unsigned kPrettyIndent = 2;

// Builds such a head piece by piece, for a text written without its value at hand (a body walked
// as text): bytes as they are, and values as `append` writes them.
class HeadWriter {
public:
    explicit HeadWriter(std::size_t max);
    ~HeadWriter();
    HeadWriter(const HeadWriter&) = delete;
    HeadWriter& operator=(const HeadWriter&) = delete;

    void text(std::string_view bytes);
    void value(const nlohmann::json& value, Layout layout, unsigned level = 0);
    const WrittenHead& written() const;

private:
    struct Sink;
    std::unique_ptr<Sink> sink_;
};

// Appends `value` to `out` as `write` would, as if nested `level` objects deep (pretty layout).
void append(std::string& out, const nlohmann::json& value, Layout layout, unsigned level = 0);
void append(std::string& out, const nlohmann::ordered_json& value, Layout layout, unsigned level = 0);

// Writes one object member by member in the order of the calls, in the same layout nlohmann
// gives an object: `ObjectWriter w(out, layout); w.member("a", v); ...; w.finish();`.
class ObjectWriter {
public:
    ObjectWriter(std::string& out, Layout layout, unsigned level = 0);

    void member(std::string_view name, const nlohmann::json& value);
    void member(std::string_view name, const nlohmann::ordered_json& value);
    // A JSON string member.
    void member_text(std::string_view name, std::string_view text);
    void finish();

private:
    void key(std::string_view name);

    std::string& out_;
    Layout layout_;
    unsigned level_;
    std::size_t count_ = 0;
};

}  // namespace zelkor::json
