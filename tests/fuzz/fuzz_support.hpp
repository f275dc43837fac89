#pragma once
// Shared by the fuzz targets: the input as a parsed JSON value, the check of rendered pf text, and
// the line checks every rendered configuration file must pass.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The lines of a rendered file, without their line feeds. The file must end with a line feed, and
// no line may hold a control character (a carriage return or a NUL included) or be longer than
// `max_line`: every program here reads a file line by line, and a control character from a request
// text would either end a line early or mean something to the program.
inline std::vector<std::string_view> checked_lines(std::string_view text, std::size_t max_line) {
    std::vector<std::string_view> lines;
    if (text.empty()) return lines;
    if (text.back() != '\n') fail_invariant("last line without a line feed", text);
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = text.find('\n', start);
        const std::string_view line = text.substr(start, end - start);
        if (line.size() > max_line) fail_invariant("line longer than the program reads", line);
        for (const char c : line) {
            const auto u = static_cast<unsigned char>(c);
            if (u < 0x20 || u == 0x7f) fail_invariant("control character in a line", line);
        }
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

// The words of a line split at blanks and tabs, for grammars without quoting.
inline std::vector<std::string_view> plain_words(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    return words;
}

// Fails when `text` holds one of `bytes`: characters a grammar reads as quoting, escape or comment
// and that the renderer itself never writes.
inline void check_none_of(std::string_view text, std::string_view bytes, const char* what) {
    if (text.find_first_of(bytes) != std::string_view::npos) fail_invariant(what, text);
}

}  // namespace zelkor::fuzz
