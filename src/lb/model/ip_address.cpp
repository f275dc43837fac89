/*
 * Turns IPv4 and IPv6 text into the 16-byte IpAddress form and writes it back out. IPv4 text goes
 * to json::Ipv4Address::parse. IPv6 text is split at its single "::" into a head and a tail, and
 * parse_groups reads each part into 16-bit groups; only the tail may end in a dotted IPv4 address.
 * to_string rebuilds the eight groups from the bytes, writes an IPv4-mapped address with a dotted
 * tail, and otherwise shortens the longest zero run. is_unicast turns away the all-zero address,
 * broadcast and multicast.
 */
#include "lb/model/ip_address.hpp"

#include <fmt/format.h>

#include "json/ipv4.hpp"

namespace zelkor::lb {

namespace {

// Dotted quad: exactly four numbers 0..255, one to three digits, no leading zero.
std::optional<std::array<std::uint8_t, 4>> parse_v4(std::string_view text) {
    const auto v4 = json::Ipv4Address::parse(text);
    if (!v4) return std::nullopt;
    return v4->octets;
}

// Any character that is not a hex digit gives -1, and parse_groups then rejects the whole text.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Groups separated by ':' (an empty text gives none); the last piece may be a dotted IPv4
// address when `allow_v4` (it fills two groups). Returns false on any malformed piece.
bool parse_groups(std::string_view text, bool allow_v4, std::array<std::uint16_t, 8>& groups, std::size_t& count) {
    count = 0;
    if (text.empty()) return true;
    std::size_t pos = 0;
    while (true) {
        // find returns npos after the last ':', and min turns that into the text's end, so the
        // last piece runs to the end.
        const std::size_t end = std::min(text.find(':', pos), text.size());
        const std::string_view piece = text.substr(pos, end - pos);
        // Only the last piece is tried as dotted IPv4; a '.' in an earlier piece fails as a hex
        // digit.
        if (end == text.size() && allow_v4 && piece.find('.') != std::string_view::npos) {
            const auto v4 = parse_v4(piece);
            if (!v4 || count + 2 > 8) return false;
            groups[count++] = static_cast<std::uint16_t>((*v4)[0] << 8 | (*v4)[1]);
            groups[count++] = static_cast<std::uint16_t>((*v4)[2] << 8 | (*v4)[3]);
            return true;
        }
        // An empty piece comes from a leading, trailing or doubled ':'. Pieces of more than four
        // digits are rejected, and so is a ninth group.
        if (piece.empty() || piece.size() > 4 || count == 8) return false;
        unsigned value = 0;
        for (char c : piece) {
            const int d = hex_digit(c);
            if (d < 0) return false;
            value = value << 4 | static_cast<unsigned>(d);
        }
        groups[count++] = static_cast<std::uint16_t>(value);
        if (end == text.size()) return true;
        pos = end + 1;
    }
}

std::optional<std::array<std::uint16_t, 8>> parse_v6(std::string_view text) {
    std::array<std::uint16_t, 8> out{};
    const std::size_t gap = text.find("::");
    if (gap == std::string_view::npos) {
        std::size_t n = 0;
        // Without "::" the text must fill all eight groups, and a dotted tail counts as two of
        // them.
        if (!parse_groups(text, true, out, n) || n != 8) return std::nullopt;
        return out;
    }
    const std::string_view head = text.substr(0, gap);
    const std::string_view tail = text.substr(gap + 2);
    if (tail.find("::") != std::string_view::npos) return std::nullopt;
    std::array<std::uint16_t, 8> h{}, t{};
    std::size_t hn = 0, tn = 0;
    // The head is read with allow_v4 false because a dotted address may only close the text.
    if (!parse_groups(head, false, h, hn) || !parse_groups(tail, true, t, tn)) return std::nullopt;
    // "::" stands for at least one zero group.
    if (hn + tn > 7) return std::nullopt;
    for (std::size_t i = 0; i < hn; ++i) out[i] = h[i];
    // The tail is placed against the right end and the head against the left. The zero-initialized
    // groups in between are what "::" stands for: "1::2" gives out[0]=1 and out[7]=2.
    for (std::size_t i = 0; i < tn; ++i) out[8 - tn + i] = t[i];
    return out;
}

}  // namespace

// v6 stays false and bytes 4..15 stay zero, which is the IPv4 layout the header describes.
IpAddress IpAddress::v4_from(std::array<std::uint8_t, 4> octets) {
    IpAddress a;
    for (std::size_t i = 0; i < 4; ++i) a.bytes[i] = octets[i];
    return a;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
    // Text without ':' can only be IPv4, and text with one ':' or more can only be IPv6.
    if (text.find(':') == std::string_view::npos) {
        const auto v4 = parse_v4(text);
        if (!v4) return std::nullopt;
        return v4_from(*v4);
    }
    const auto groups = parse_v6(text);
    if (!groups) return std::nullopt;
    IpAddress a;
    a.v6 = true;
    for (std::size_t i = 0; i < 8; ++i) {
        a.bytes[2 * i] = static_cast<std::uint8_t>((*groups)[i] >> 8);
        a.bytes[2 * i + 1] = static_cast<std::uint8_t>((*groups)[i] & 0xff);
    }
    return a;
}

std::string IpAddress::to_string() const {
    if (!v6) return fmt::format("{}.{}.{}.{}", bytes[0], bytes[1], bytes[2], bytes[3]);
    std::array<unsigned, 8> g{};
    for (std::size_t i = 0; i < 8; ++i) g[i] = static_cast<unsigned>(bytes[2 * i]) << 8 | bytes[2 * i + 1];

    const bool mapped = g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xffff;
    if (mapped) return fmt::format("::ffff:{}.{}.{}.{}", bytes[12], bytes[13], bytes[14], bytes[15]);

    // Longest run of zero groups (two or more), the first one on a tie.
    std::size_t best = 8, best_len = 1;
    for (std::size_t i = 0; i < 8;) {
        if (g[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && g[j] == 0) ++j;
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    std::string out;
    out.reserve(39);
    for (std::size_t i = 0; i < 8; ++i) {
        if (i == best) {
            out += "::";
            // The loop's ++i then steps past the last zero group of the run.
            i += best_len - 1;
            continue;
        }
        // No separator follows "::", which already ends in ':'.
        if (!out.empty() && out.back() != ':') out.push_back(':');
        out += fmt::format("{:x}", g[i]);
    }
    return out;
}

bool IpAddress::is_unicast() const {
    if (!v6) {
        const bool zero = bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 0 && bytes[3] == 0;
        const bool broadcast = bytes[0] == 255 && bytes[1] == 255 && bytes[2] == 255 && bytes[3] == 255;
        return !zero && !broadcast && !(bytes[0] >= 224 && bytes[0] <= 239);
    }
    bool zero = true;
    for (auto b : bytes) zero = zero && b == 0;
    // For IPv6, both the unspecified address (all zero) and the ff00::/8 multicast range count as
    // not unicast.
    return !zero && bytes[0] != 0xff;
}

}  // namespace zelkor::lb
