#include "utils/log_text.hpp"

#include <fmt/format.h>

#include "utils/secret_text.hpp"

namespace zelkor::log {

void append_visible(std::string& out, std::string_view text, const char* line_feed, bool keep_nul) {
    const auto hex = [&](unsigned code) { out += fmt::format("\\u{:04x}", code); };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            out += line_feed ? line_feed : "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == 0 && keep_nul) {
            out += '\0';
        } else if (c < 0x20 || c == 0x7F) {
            hex(c);
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            hex(static_cast<unsigned char>(text[++i]));  // C1 control, U+0080..U+009F
        } else if (c == 0xE2 && i + 2 < text.size() && text[i + 1] == '\x80' &&
                   (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
            hex(0x2000u + static_cast<unsigned char>(text[i + 2]) - 0x80u);  // U+2028, U+2029
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
}

std::string quoted(std::string_view text) {
    if (utils::holds_private_key(text)) return "[private key withheld]";
    std::string out;
    append_visible(out, utils::cut_text(text, kQuotedMax));
    return out;
}

}  // namespace zelkor::log
