#include "utils/secret_text.hpp"

#include <fmt/format.h>

namespace zelkor::utils {

bool holds_private_key(std::string_view text) {
    // "-----BEGIN RSA PRIVATE KEY-----", "-----BEGIN ENCRYPTED PRIVATE KEY-----", ...; the tail
    // alone is enough, so a cut or mangled header still counts. The letters in any case: a key
    // with its markers written in lower case is the same key.
    constexpr std::string_view name = "PRIVATE KEY";
    for (auto at = text.find("-----", name.size()); at != std::string_view::npos; at = text.find("-----", at + 1)) {
        if (equals_ignoring_case(text.substr(at - name.size(), name.size()), name)) return true;
    }
    return false;
}

std::string cut_text(std::string_view text, std::size_t max) {
    if (text.size() <= max) return std::string(text);
    std::size_t end = max;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return fmt::format("{}...[{} more bytes]", text.substr(0, end), text.size() - end);
}

std::string shown_value(std::string_view text) {
    if (holds_private_key(text)) return "[private key withheld]";
    return cut_text(text, kShownValueMax);
}

}  // namespace zelkor::utils
