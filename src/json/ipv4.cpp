/*
 * Converts dotted-decimal text to four octets and back. parse reads four digit runs separated by
 * single dots and refuses anything left over. to_string prints the octets without padding.
 */
#include "json/ipv4.hpp"

#include <fmt/format.h>

namespace zelkor::json {

std::optional<Ipv4Address> Ipv4Address::parse(std::string_view text) {
    if (text.size() > 15) return std::nullopt;
    Ipv4Address addr;
    std::size_t pos = 0;
    for (std::size_t part = 0; part < 4; ++part) {
        if (part > 0) {
            if (pos >= text.size() || text[pos] != '.') return std::nullopt;
            ++pos;
        }
        const std::size_t start = pos;
        unsigned value = 0;
        // Each run takes at most three digits, so value stays below 1000. In "1234.1.1.1" the
        // fourth digit is left for the dot check, which then fails.
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3) {
            value = value * 10 + static_cast<unsigned>(text[pos] - '0');
            ++pos;
        }
        const std::size_t digits = pos - start;
        if (digits == 0 || value > 255) return std::nullopt;
        if (digits > 1 && text[start] == '0') return std::nullopt;
        addr.octets[part] = static_cast<std::uint8_t>(value);
    }
    if (pos != text.size()) return std::nullopt;
    return addr;
}

std::string Ipv4Address::to_string() const {
    return fmt::format("{}.{}.{}.{}", octets[0], octets[1], octets[2], octets[3]);
}

}  // namespace zelkor::json
