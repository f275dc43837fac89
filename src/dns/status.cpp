#include "dns/status.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <random>

#include <fmt/format.h>

#include "service/pid.hpp"
#include "utils/error.hpp"
#include "utils/fs.hpp"
#include "utils/fd.hpp"
#include "utils/text.hpp"
#include "utils/utf8.hpp"

namespace zelkor::dns {
namespace {

// Longer datagrams are cut to this size by recv, so the length checks of read_txt_answer see only
// these bytes.
constexpr std::size_t kAnswerBuffer = 512;

// The generator is seeded once per thread. The id lets read_txt_answer reject an answer that
// belongs to another question.
std::uint16_t random_id() {
    static thread_local std::mt19937 gen{std::random_device{}()};
    return static_cast<std::uint16_t>(std::uniform_int_distribution<unsigned>(0, 0xffff)(gen));
}

// Big-endian, as in the DNS wire format: bytes 0x01 0x2c give 300. The caller keeps `at + 1`
// inside the span.
std::uint16_t be16(std::span<const std::uint8_t> p, std::size_t at) {
    return static_cast<std::uint16_t>((p[at] << 8) | p[at + 1]);
}

// The position after the name at `p`; compression pointers are skipped, not followed.
tl::expected<std::size_t, std::string> skip_name(std::span<const std::uint8_t> p, std::size_t pos) {
    const std::size_t n = p.size();
    while (true) {
        if (pos >= n) return tl::unexpected(std::string("truncated domain name"));
        const std::uint8_t b = p[pos];
        // A byte with both top bits set starts a two-byte compression pointer, which also ends the
        // name.
        if (b >= 192) {
            if (pos + 2 > n) return tl::unexpected(std::string("truncated compression pointer"));
            return pos + 2;
        }
        // For "hits.bind" at 12 (4 hits 4 bind 0), pos moves 12→17→22→23, and 23 is returned.
        pos += static_cast<std::size_t>(b) + 1;
        if (b == 0) return pos;
        if (pos > n) return tl::unexpected(std::string("domain name runs past the packet"));
    }
}

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

}  // namespace

nlohmann::json dns_status_json(const DnsStatus& s) {
    nlohmann::json out = nlohmann::json::object();
    out["cache_size"] = s.cache_size;
    out["insertions"] = s.insertions;
    out["evictions"] = s.evictions;
    out["hits"] = s.hits;
    out["misses"] = s.misses;
    return out;
}

std::vector<std::uint8_t> build_chaos_query(std::uint16_t id, std::string_view name) {
    // The header is the id, zero flags, one question and no other records.
    std::vector<std::uint8_t> q{static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id & 0xff), 0, 0, 0, 1,
                                0, 0, 0, 0, 0, 0};
    std::size_t start = 0;
    // The `<=` bound lets the last label without a trailing dot be read. Empty labels are skipped,
    // so "a..b." encodes like "a.b", and "cachesize.bind" becomes 9 cachesize 4 bind 0.
    while (start <= name.size()) {
        std::size_t dot = name.find('.', start);
        if (dot == std::string_view::npos) dot = name.size();
        const auto label = name.substr(start, dot - start);
        if (!label.empty()) {
            q.push_back(static_cast<std::uint8_t>(label.size()));
            q.insert(q.end(), label.begin(), label.end());
        }
        start = dot + 1;
    }
    q.push_back(0);
    q.insert(q.end(), {0, 16, 0, 3});  // TXT, CHAOS
    return q;
}

tl::expected<std::string, std::string> read_txt_answer(std::span<const std::uint8_t> p, std::uint16_t query_id) {
    const std::size_t n = p.size();
    if (n < 12) return tl::unexpected(fmt::format("short answer: {} bytes", n));
    if (const auto id = be16(p, 0); id != query_id) {
        return tl::unexpected(fmt::format("answer id {} does not match query id {}", id, query_id));
    }
    // The rcode is the low four bits of the fourth header byte. Any non-zero value, such as
    // NXDOMAIN, fails.
    if (const unsigned rcode = p[3] & 0x0f; rcode != 0) return tl::unexpected(fmt::format("answer rcode {}", rcode));
    // Bytes 6 and 7 hold the answer count.
    if (be16(p, 6) == 0) return tl::unexpected(std::string("answer carries no records"));
    auto pos = skip_name(p, 12);
    if (!pos) return tl::unexpected(pos.error());
    // The four bytes after the question name are its type and class.
    if (n - *pos < 4) return tl::unexpected(std::string("truncated question section"));
    pos = skip_name(p, *pos + 4);
    if (!pos) return tl::unexpected(pos.error());
    // The answer header is type, class, TTL and then the rdata length at offset 8, ten bytes in
    // all.
    if (*pos > n || n - *pos < 10) return tl::unexpected(std::string("truncated record header"));
    const std::size_t rdlen = be16(p, *pos + 8);
    const std::size_t rdata = *pos + 10;
    if (rdlen == 0 || rdata + rdlen > n) return tl::unexpected(std::string("empty or truncated rdata"));
    const std::size_t len = p[rdata];
    // Only the first character-string is read. Its length byte must leave it inside rdata: with
    // rdlen 5 and len 4, "1500" is read.
    if (len == 0 || len >= rdlen) return tl::unexpected(std::string("malformed TXT record"));
    std::string text(reinterpret_cast<const char*>(p.data() + rdata + 1), len);
    if (auto bad = utils::utf8_error(text)) return tl::unexpected(fmt::format("TXT value is not UTF-8: {}", *bad));
    return text;
}

std::optional<std::uint64_t> parse_counter(std::string_view text) {
    // Trims ASCII whitespace and one leading '+'. After that it takes only digits: " +150\n" gives
    // 150, while "-1", "" and "1e3" give nothing.
    const auto isspace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!text.empty() && isspace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isspace(text.back())) text.remove_suffix(1);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Rejects a value past UINT64_MAX before it can wrap, so "18446744073709551616" gives
        // nothing.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

tl::expected<std::uint64_t, DnsError> query_dnsmasq_counter(std::uint16_t port, std::string_view name) {
    auto failed = [name](std::string what) {
        return tl::unexpected(DnsError::status(fmt::format("{}: {}", name, what)));
    };
    utils::Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) return failed(fmt::format("bind local socket: {}", errno_text(errno)));
    // Port 0 lets the kernel choose a free source port on loopback.
    const sockaddr_in local = loopback(0);
    if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        return failed(fmt::format("bind local socket: {}", errno_text(errno)));
    }
    // With this timeout, a recv that gets no answer within 2 s fails and is reported as "no answer
    // from forwarder".
    const timeval timeout{2, 0};
    if (::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
        return failed(fmt::format("set timeout: {}", errno_text(errno)));
    }
    const sockaddr_in server = loopback(port);
    // On UDP, connect fixes the destination and makes recv take only datagrams from that address.
    if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
        return failed(fmt::format("connect to forwarder: {}", errno_text(errno)));
    }
    const std::uint16_t id = random_id();
    const auto query = build_chaos_query(id, name);
    if (::send(sock.get(), query.data(), query.size(), 0) < 0) {
        return failed(fmt::format("send query: {}", errno_text(errno)));
    }
    std::array<std::uint8_t, kAnswerBuffer> buf{};
    ssize_t got = -1;
    // A signal that interrupts the wait retries it.
    do {
        got = ::recv(sock.get(), buf.data(), buf.size(), 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return failed(fmt::format("no answer from forwarder: {}", errno_text(errno)));
    auto text = read_txt_answer(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(got)), id);
    if (!text) return failed(std::move(text.error()));
    auto value = parse_counter(*text);
    if (!value) return tl::unexpected(DnsError::status(fmt::format("{}: unexpected value {}", name, *text)));
    return *value;
}

tl::expected<DnsStatus, DnsError> get_dns_status(const config::DnsSettings& settings, const DnsPaths& paths) {
    // Only read: a process the probes cannot identify is taken on trust here, never signalled.
    if (!utils::is_executable(paths.program) ||
        !service::find_running_pid(paths.pid_file, paths.program, {}, paths.runner)) {
        return tl::unexpected(DnsError::dnsmasq_not_available());
    }
    DnsStatus status;
    // Each counter name is paired with the DnsStatus field it fills, so the loop stays generic.
    const std::pair<const char*, std::uint64_t DnsStatus::*> counters[] = {
        {"cachesize.bind", &DnsStatus::cache_size}, {"insertions.bind", &DnsStatus::insertions},
        {"evictions.bind", &DnsStatus::evictions},  {"hits.bind", &DnsStatus::hits},
        {"misses.bind", &DnsStatus::misses},
    };
    for (const auto& [name, field] : counters) {
        auto value = query_dnsmasq_counter(settings.port, name);
        // The first counter that fails fails the whole status, and no partial counts are given.
        if (!value) return tl::unexpected(std::move(value.error()));
        status.*field = *value;
    }
    return status;
}

}  // namespace zelkor::dns
