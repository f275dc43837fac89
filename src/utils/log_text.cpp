#include "utils/log_text.hpp"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "utils/secret_text.hpp"

namespace zelkor::log {

namespace {

// Format characters (general category Cf): invisible, and the bidirectional ones reorder what
// follows them on a terminal, so a log line could show other text than it holds.
constexpr struct {
    char32_t first;
    char32_t last;
} kFormatCharacters[] = {
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
    {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
    {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
};

bool shown_as_code(char32_t cp) {
    if ((cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029) return true;  // C1, line and paragraph separators
    for (const auto& range : kFormatCharacters) {
        if (cp >= range.first && cp <= range.last) return true;
    }
    return false;
}

// The code point of the well-formed UTF-8 sequence at the start of `text` and its length; none
// for an ASCII byte or an ill-formed sequence (whose bytes are written as codes).
std::optional<std::pair<char32_t, std::size_t>> decode_one(std::string_view text) {
    const auto b0 = static_cast<unsigned char>(text[0]);
    std::size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return std::nullopt;
    }
    if (text.size() < len) return std::nullopt;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(text[k]);
        if ((b & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    return std::pair{cp, len};
}

}  // namespace

void append_visible(std::string& out, std::string_view text, const char* line_feed, bool keep_nul) {
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (c == '\n') {
                out += line_feed ? line_feed : "\\n";
            } else if (c == '\r') {
                out += "\\r";
            } else if (c == '\t') {
                out += "\\t";
            } else if (c == 0 && keep_nul) {
                out += '\0';
            } else if (c < 0x20 || c == 0x7F) {
                out += fmt::format("\\u{:04x}", c);
            } else {
                out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        const auto decoded = decode_one(text.substr(i));
        if (!decoded) {
            // A byte of no UTF-8 character: a terminal may take it for a control (0x9b is the
            // 8-bit CSI), and a log reader for anything.
            out += fmt::format("\\x{:02x}", c);
            ++i;
            continue;
        }
        const auto [cp, len] = *decoded;
        if (!shown_as_code(cp)) {
            out.append(text.substr(i, len));
        } else if (cp <= 0xFFFF) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
        } else {
            out += fmt::format("\\U{:08x}", static_cast<unsigned>(cp));
        }
        i += len;
    }
}

std::string quoted(std::string_view text) {
    if (utils::holds_private_key(text)) return "[private key withheld]";
    std::string out;
    append_visible(out, utils::cut_text(text, utils::kQuotedMax));
    return out;
}

namespace {

// A private key's marker ("PRIVATE KEY-----") is 16 bytes: one that spans two pieces lies within
// the last 15 bytes of the one and the first 15 of the other.
constexpr std::size_t kMarkerSpan = 15;

}  // namespace

void QuotedHead::add(std::string_view piece) {
    if (piece.empty()) return;
    if (!private_key_) {
        std::string joint = tail_;
        joint.append(piece.substr(0, kMarkerSpan));
        private_key_ = utils::holds_private_key(joint) || utils::holds_private_key(piece);
    }
    // The cut looks at the byte at kQuotedMax for the end of a sequence: one byte past it is kept.
    if (head_.size() <= utils::kQuotedMax) head_.append(piece.substr(0, utils::kQuotedMax + 1 - head_.size()));
    size_ += piece.size();
    if (piece.size() >= kMarkerSpan) {
        tail_.assign(piece.substr(piece.size() - kMarkerSpan));
    } else {
        tail_.append(piece);
        if (tail_.size() > kMarkerSpan) tail_.erase(0, tail_.size() - kMarkerSpan);
    }
}

std::string QuotedHead::quoted() const {
    if (private_key_) return "[private key withheld]";
    std::string out;
    append_visible(out, utils::cut_text(head_, size_, utils::kQuotedMax));
    return out;
}

}  // namespace zelkor::log
