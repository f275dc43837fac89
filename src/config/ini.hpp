#pragma once
// The configuration file's INI dialect: ';' and '#' comments anywhere on a line, "key = value" or
// "key: value", section and key names compared without regard to letter case.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace zelkor::config {

class IniFile {
public:
    // Parses text; errors are "line {}: ..." messages.
    static Result<IniFile> parse(std::string_view text);
    // Reads and parses a file; errors read "couldn't read {}: {}".
    static Result<IniFile> load(const std::string& path);

    // The value of a key; nothing when the section or key is absent or the key has no value.
    std::optional<std::string> get(std::string_view section, std::string_view key) const;

private:
    // Lower-cased section -> lower-cased key -> value (nullopt: key given without a separator).
    std::map<std::string, std::map<std::string, std::optional<std::string>>> sections_;
};

}  // namespace zelkor::config
