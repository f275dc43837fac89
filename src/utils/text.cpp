/*
 * Splits, trims and parses text, and reads whole files that must be UTF-8. trim strips one
 * white-space character at a time from each end: leading_space matches the UTF-8 encodings of the
 * characters it knows, and trailing_space tries the last one to three bytes against it.
 * read_text_file reads to the end of the file, then checks the UTF-8. read_text_file_if_present
 * leaves the reading to read_own_file and moves an ill-formed file aside. parse_signed works
 * through parse_unsigned with a magnitude limit taken from the sign.
 */
#include "utils/text.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "utils/fs.hpp"
#include "utils/utf8.hpp"

namespace zelkor::utils {
namespace {

// Length of the white-space character that starts `s`, or 0.
std::size_t leading_space(std::string_view s) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    if (s.empty()) return 0;
    const unsigned char c = b(0);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
    if (c == 0xc2 && s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xa0)) return 2;
    if (c == 0xe1 && s.size() >= 3 && b(1) == 0x9a && b(2) == 0x80) return 3;  // U+1680
    if (c == 0xe2 && s.size() >= 3) {
        if (b(1) == 0x80 && (b(2) <= 0x8a || b(2) == 0xa8 || b(2) == 0xa9 || b(2) == 0xaf)) return 3;
        if (b(1) == 0x81 && b(2) == 0x9f) return 3;  // U+205F
    }
    if (c == 0xe3 && s.size() >= 3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
    return 0;
}

// Length of the white-space character that ends `s`, or 0.
std::size_t trailing_space(std::string_view s) {
    // A tail counts only when leading_space takes exactly all of it, so a lone continuation byte
    // gives 0 and the next, longer tail is tried; for "a\t" the one-byte tail already matches and
    // gives 1.
    for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
        const auto tail = s.substr(s.size() - n);
        if (leading_space(tail) == n) return n;
    }
    return 0;
}

}  // namespace

std::string_view take_word(std::string_view& rest) {
    // Only blank and tab separate words. Other white space stays inside a word, and rest keeps the
    // separator, which the next call skips: "  ab cd" gives "ab" and leaves " cd".
    const auto start = rest.find_first_not_of(" \t");
    if (start == std::string_view::npos) {
        rest = {};
        return {};
    }
    rest.remove_prefix(start);
    const auto end = rest.find_first_of(" \t");
    const std::string_view word = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    return word;
}

// Each loop repeats until that end holds no known white space, so input that is all white space
// comes back empty.
std::string_view trim(std::string_view s) {
    while (const auto n = leading_space(s)) s.remove_prefix(n);
    while (const auto n = trailing_space(s)) s.remove_suffix(n);
    return s;
}

Result<std::string> read_text_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(errno_text(errno));
    std::string data;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // An interrupted read is retried, not reported.
            if (errno == EINTR) continue;
            // errno is saved before close can overwrite it.
            const int e = errno;
            ::close(fd);
            return fail(errno_text(e));
        }
        if (n == 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // The check runs on the whole data, so a character split across two 8192-byte reads is still
    // accepted.
    if (!is_valid_utf8(data)) return fail("stream did not contain valid UTF-8");
    return data;
}

Result<std::optional<std::string>> read_text_file_if_present(const std::string& path) {
    auto content = read_own_file(path);
    // An error, or a file that is not there, is passed on unchanged.
    if (!content || !*content) return content;
    if (is_valid_utf8(**content)) return content;
    constexpr const char* kNotText = "stream did not contain valid UTF-8";
    // Once the file has gone aside, the caller sees the same result as for a missing file.
    if (move_aside(path, kNotText)) return std::optional<std::string>();
    return fail(kNotText);
}

std::optional<unsigned long long> parse_unsigned(std::string_view s, unsigned long long max) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    unsigned long long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<unsigned>(c - '0');
        // v * 10 + d stays within max exactly when v <= (max - d) / 10, and testing d > max first
        // keeps max - d from wrapping. With max 255, "256" stops at v = 25, d = 6, since 25 > 24;
        // "255" passes with 25 <= 25.
        if (d > max || v > (max - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

std::optional<long long> parse_signed(std::string_view s, long long min, long long max) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    // The largest magnitude the sign allows; a bound of the other sign allows none but zero.
    const unsigned long long limit = negative ? (min < 0 ? static_cast<unsigned long long>(-(min + 1)) + 1 : 0)
                                              : (max > 0 ? static_cast<unsigned long long>(max) : 0);
    const auto magnitude = parse_unsigned(s, limit);
    // The sign is already removed, so a '+' here would be a second sign, as in "-+5", which
    // parse_unsigned alone would accept.
    if (!magnitude || (!s.empty() && s.front() == '+')) return std::nullopt;
    const long long value =
        negative ? (*magnitude == 0 ? 0 : -static_cast<long long>(*magnitude - 1) - 1) : static_cast<long long>(*magnitude);
    if (value < min || value > max) return std::nullopt;
    return value;
}

}  // namespace zelkor::utils
