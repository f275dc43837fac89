/*
 * Parses INI text into a map of lower-cased section names to lower-cased key names and values.
 * IniFile::load reads a file and hands its text to parse, and get lower-cases its arguments to
 * look names up. Keys that come before any header go into the section "default". A repeated key in
 * one section replaces the earlier value.
 */
#include "config/ini.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "utils/text.hpp"
#include "utils/utf8.hpp"

namespace zelkor::config {
namespace {

// Converts through unsigned char, because std::tolower is undefined for a negative char.
std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

}  // namespace

Result<IniFile> IniFile::parse(std::string_view text) {
    IniFile ini;
    std::string section = "default";
    std::size_t number = 0;
    std::size_t pos = 0;
    // The <= lets a last line with no trailing line feed be read: find gives npos, end becomes
    // text.size(), and pos then passes the end, which stops the loop.
    while (pos <= text.size()) {
        const std::size_t end = std::min(text.find('\n', pos), text.size());
        std::string_view line = utils::trim(text.substr(pos, end - pos));
        // Error messages count lines from 0.
        const std::size_t this_line = number++;
        pos = end + 1;

        if (line.empty() || line.front() == ';' || line.front() == '#') continue;
        // A ';' or '#' anywhere ends the line, so no value can contain either character. The cut
        // line is never empty, since its first character was checked above.
        if (const auto c = line.find_first_of(";#"); c != std::string_view::npos) {
            line = utils::trim(line.substr(0, c));
        }
        if (line.front() == '[') {
            if (line.back() != ']') {
                return fail(
                    fmt::format("line {}: Found opening bracket for section name but no closing bracket", this_line));
            }
            section = lower(utils::trim(line.substr(1, line.size() - 2)));
            // Creates the section even when no key follows it.
            ini.sections_[section];
            continue;
        }
        // The first '=' or ':' is the separator, so "a: b=c" gives key "a" and value "b=c".
        const auto sep = line.find_first_of("=:");
        if (sep == std::string_view::npos) {
            // A bare word is stored with no value, and get reports it the same way as an absent
            // key.
            ini.sections_[section][lower(line)] = std::nullopt;
            continue;
        }
        const auto key = utils::trim(line.substr(0, sep));
        if (key.empty()) return fail(fmt::format("line {}:{}: Key cannot be empty", this_line, sep));
        ini.sections_[section][lower(key)] = std::string(utils::trim(line.substr(sep + 1)));
    }
    return ini;
}

Result<IniFile> IniFile::load(const std::string& path) {
    auto text = utils::read_text_file(path);
    if (!text) return fail(fmt::format("couldn't read {}: {}", path, text.error().message));
    auto ini = parse(*text);
    if (!ini) return fail(fmt::format("couldn't read {}: {}", path, ini.error().message));
    return ini;
}

std::optional<std::string> IniFile::get(std::string_view section, std::string_view key) const {
    const auto s = sections_.find(lower(section));
    if (s == sections_.end()) return std::nullopt;
    const auto k = s->second.find(lower(key));
    if (k == s->second.end()) return std::nullopt;
    return k->second;
}

}  // namespace zelkor::config
