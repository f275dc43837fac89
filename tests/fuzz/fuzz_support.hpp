#pragma once
// Shared by the fuzz targets: the input as a parsed JSON value, and the check of rendered pf text.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "json/parse.hpp"

namespace zelkor::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// The input parsed the way request bodies are, or nothing.
inline std::optional<nlohmann::json> parse_input(const std::uint8_t* data, std::size_t size) {
    auto parsed = json::parse(as_text(data, size));
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

[[noreturn]] inline void fail_invariant(const char* what, std::string_view text) {
    std::fprintf(stderr, "invariant broken: %s\n--- text ---\n%.*s\n--- end ---\n", what, static_cast<int>(text.size()),
                 text.data());
    std::abort();
}

// pf reads a rule per line and a `#` outside a quoted string starts a comment, so a request text
// that brings its own line end, carriage return or unquoted `#` would change the rule set. Checks
// that `text` holds exactly `lines` lines, each ended by a line feed, none with a carriage return,
// an unquoted `#` or an unterminated quote.
inline void check_pf_lines(std::string_view text, std::size_t lines) {
    std::size_t seen = 0;
    bool quoted = false;
    for (const char c : text) {
        if (c == '\r') fail_invariant("carriage return in pf text", text);
        if (c == '"') quoted = !quoted;
        if (c == '#' && !quoted) fail_invariant("unquoted # in pf text", text);
        if (c == '\n') {
            if (quoted) fail_invariant("line ends inside a quoted string", text);
            ++seen;
        }
    }
    if (!text.empty() && text.back() != '\n') fail_invariant("last line without a line feed", text);
    if (seen != lines) fail_invariant("not one line per rule", text);
}

// One line without its line end.
inline void check_pf_line(std::string_view line) {
    if (line.find('\n') != std::string_view::npos) fail_invariant("line feed inside one pf line", line);
    std::string text(line);
    text += '\n';
    check_pf_lines(text, 1);
}

}  // namespace zelkor::fuzz
