// The CHAOS TXT exchange with dnsmasq: the query bytes, every check of the answer, and the
// exchange over a real UDP socket against a small scripted server.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "dnsmasq.hpp"

#include "dns/status.hpp"

namespace zelkor::dns {
namespace {

using Bytes = std::vector<std::uint8_t>;

// An answer to `query` whose only record carries `rdata` (the TXT data, length bytes included).
Bytes answer_to(const Bytes& query, Bytes rdata, std::uint8_t rcode = 0, std::uint16_t ancount = 1) {
    // Copying the query keeps its id, question and QDCOUNT. 0x84 sets the QR and AA flags. The low
    // four bits of byte 3 carry the rcode with RA cleared. Bytes 6–7 hold ANCOUNT big-endian.
    Bytes a = query;
    a[2] = 0x84;
    a[3] = static_cast<std::uint8_t>(0x00 | rcode);
    a[6] = static_cast<std::uint8_t>(ancount >> 8);
    a[7] = static_cast<std::uint8_t>(ancount & 0xff);
    // The record name is the pointer 0xc00c to offset 12, where the question name starts. It is
    // followed by type 16 (TXT), class 3 (CHAOS) and a zero TTL, then RDLENGTH is appended.
    a.insert(a.end(), {0xc0, 0x0c, 0, 16, 0, 3, 0, 0, 0, 0});
    a.push_back(static_cast<std::uint8_t>(rdata.size() >> 8));
    a.push_back(static_cast<std::uint8_t>(rdata.size() & 0xff));
    a.insert(a.end(), rdata.begin(), rdata.end());
    return a;
}

Bytes txt(const std::string& s) {
    // Builds one character-string: a length byte, then the characters. The vector is filled with
    // the length and then overwritten from index 1, so only byte 0 keeps it.
    Bytes b(s.size() + 1, static_cast<std::uint8_t>(s.size()));
    std::copy(s.begin(), s.end(), b.begin() + 1);
    return b;
}

TEST(ChaosQuery, IsTheStandardQuestionForTheName) {
    // Expected layout: id 0xbeef, all flags zero, QDCOUNT 1, then labels 9"cachesize" 4"bind" 0
    // and QTYPE 16, QCLASS 3. That is 12 + 16 + 4 = 32 bytes.
    const Bytes q = build_chaos_query(0xbeef, "cachesize.bind");
    const Bytes expected{0xbe, 0xef, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 9, 'c', 'a', 'c', 'h', 'e', 's', 'i', 'z', 'e',
                         4,    'b',  'i', 'n', 'd', 0, 0, 16, 0, 3};
    EXPECT_EQ(q, expected);
    EXPECT_EQ(q.size(), 32u);
}

TEST(ChaosAnswer, EveryCheckHasItsText) {
    const Bytes q = build_chaos_query(7, "hits.bind");
    auto with = [](Bytes b, std::function<void(Bytes&)> change) {
        change(b);
        return b;
    };
    struct Case {
        const char* what;
        Bytes answer;
        tl::expected<std::string, std::string> result;
    };
    const Bytes good = answer_to(q, txt("42"));
    // In good, the answer record starts at qend. So qend - 2 cuts QCLASS, and qend leaves no
    // answer name. qend + 8 keeps the 2-byte name pointer but only 6 of the 10 fixed header bytes.
    const std::size_t qend = q.size();
    const Case cases[] = {
        {"good", good, std::string("42")},
        {"short", Bytes(good.begin(), good.begin() + 11), tl::unexpected(std::string("short answer: 11 bytes"))},
        {"other id", with(good, [](Bytes& b) { b[1] = 8; }),
         tl::unexpected(std::string("answer id 8 does not match query id 7"))},
        {"rcode", answer_to(q, txt("1"), 5), tl::unexpected(std::string("answer rcode 5"))},
        {"no records", answer_to(q, txt("1"), 0, 0), tl::unexpected(std::string("answer carries no records"))},
        {"question name runs past", with(Bytes(good.begin(), good.begin() + 14), [](Bytes&) {}),
         tl::unexpected(std::string("domain name runs past the packet"))},
        {"question name is a pointer",
         with(Bytes(q.begin(), q.begin() + 12), [&](Bytes& b) {
             // Both names are pointers to offset 12, so the question name points at itself. The
             // expected "19" shows a compressed name is skipped by its two bytes rather than
             // followed. RDLENGTH 3 covers {2, '1', '9'}.
             b[2] = 0x84;
             b[7] = 1;
             b.insert(b.end(), {0xc0, 0x0c, 0, 16, 0, 3, 0xc0, 0x0c, 0, 16, 0, 3, 0, 0, 0, 0, 0, 3, 2, '1', '9'});
         }),
         std::string("19")},
        {"pointer in the last byte",
         with(Bytes(q.begin(), q.begin() + 12), [](Bytes& b) {
             // Only the first byte of a two-byte pointer is present at offset 12.
             b[7] = 1;
             b.push_back(0xc0);
         }),
         tl::unexpected(std::string("truncated compression pointer"))},
        {"truncated question", Bytes(good.begin(), good.begin() + static_cast<long>(qend) - 2),
         tl::unexpected(std::string("truncated question section"))},
        {"no answer name", Bytes(good.begin(), good.begin() + static_cast<long>(qend)),
         tl::unexpected(std::string("truncated domain name"))},
        {"truncated header", Bytes(good.begin(), good.begin() + static_cast<long>(qend) + 8),
         tl::unexpected(std::string("truncated record header"))},
        {"empty rdata", answer_to(q, {}), tl::unexpected(std::string("empty or truncated rdata"))},
        {"rdata past the end", Bytes(good.begin(), good.end() - 1),
         tl::unexpected(std::string("empty or truncated rdata"))},
        {"string fills the data", answer_to(q, {3, '4', '2'}), tl::unexpected(std::string("malformed TXT record"))},
        {"empty string", answer_to(q, {0, '4'}), tl::unexpected(std::string("malformed TXT record"))},
        {"not utf-8", answer_to(q, {1, 0xff}),
         tl::unexpected(std::string("TXT value is not UTF-8: invalid utf-8 sequence of 1 bytes from index 0"))},
        // Only the first string counts.
        {"two strings", answer_to(q, {1, '5', 1, '6'}), std::string("5")},
    };
    // Both sides are turned into one string so that a value and an error compare with a single
    // EXPECT_EQ and print readably on mismatch.
    auto shown = [](const tl::expected<std::string, std::string>& r) { return r ? "value " + *r : "error " + r.error(); };
    for (const auto& c : cases) {
        EXPECT_EQ(shown(read_txt_answer(c.answer, 7)), shown(c.result)) << c.what;
    }
}

TEST(ChaosAnswer, CounterText) {
    // Surrounding blanks and a leading '+' are accepted, and UINT64_MAX is the ceiling: one more
    // is rejected. A minus sign, trailing letters, blanks only, a bare sign or an inner space all
    // give no value.
    const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
        {"42", 42},        {" 42 \t", 42}, {"+7", 7},           {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", {}},      {"-1", {}},          {"4x", {}},
        {"  ", {}},        {"+", {}},      {"1 2", {}},
    };
    for (const auto& [text, value] : cases) EXPECT_EQ(parse_counter(text), value) << text;
}

// A UDP server on loopback that answers each query with `reply(query)`.
class ScriptedServer {
public:
    // The value-initialised address has port 0, so the kernel picks a free loopback port, which
    // getsockname reads back. The thread starts last, after fd_ and port_ are set.
    explicit ScriptedServer(std::function<std::optional<Bytes>(const Bytes&)> reply) : reply_(std::move(reply)) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedServer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::uint16_t port() const { return port_; }
    int queries() const { return queries_; }

private:
    void serve() {
        while (true) {
            // Datagrams longer than 512 bytes are cut to that size by recvfrom.
            std::uint8_t buf[512];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0) return;
            ++queries_;
            // A reply of nullopt sends nothing, so the server stays silent, yet the query is still
            // counted.
            if (auto answer = reply_(Bytes(buf, buf + n))) {
                ::sendto(fd_, answer->data(), answer->size(), 0, reinterpret_cast<sockaddr*>(&from), len);
            }
        }
    }

    std::function<std::optional<Bytes>(const Bytes&)> reply_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    // Atomic because serve increments it on its own thread while the test reads it.
    std::atomic<int> queries_{0};
    std::thread thread_;
};

TEST(CounterQuery, ReadsTheAnswerToItsOwnRandomId) {
    std::vector<std::uint16_t> ids;
    ScriptedServer server([&](const Bytes& q) -> std::optional<Bytes> {
        // The id is the first two bytes, big-endian. ids is filled on the server thread and read
        // only after each query has returned.
        ids.push_back(static_cast<std::uint16_t>((q[0] << 8) | q[1]));
        return answer_to(q, txt(" 1234 "));
    });
    for (int i = 0; i < 4; ++i) EXPECT_EQ(query_dnsmasq_counter(server.port(), "hits.bind"), 1234u);
    ASSERT_EQ(ids.size(), 4u);
    // Fails only if all four ids are equal, so a chance repeat between two queries is tolerated.
    EXPECT_FALSE(ids[0] == ids[1] && ids[1] == ids[2] && ids[2] == ids[3]) << "the id never changes";
}

TEST(CounterQuery, FailuresNameTheQuery) {
    ScriptedServer wrong_id([](const Bytes& q) -> std::optional<Bytes> {
        Bytes a = answer_to(q, txt("1"));
        // Flipping the high byte of the id makes the answer mismatch the query. The error text is
        // prefixed with the counter name.
        a[0] ^= 0xff;
        return a;
    });
    auto r = query_dnsmasq_counter(wrong_id.port(), "misses.bind");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, DnsError::Kind::Status);
    EXPECT_TRUE(display_dns_error(r.error()).starts_with("misses.bind: answer id ")) << display_dns_error(r.error());

    ScriptedServer letters([](const Bytes& q) -> std::optional<Bytes> { return answer_to(q, txt(" many ")); });
    r = query_dnsmasq_counter(letters.port(), "hits.bind");
    ASSERT_FALSE(r);
    // The error shows the raw text untrimmed, hence two spaces after "value".
    EXPECT_EQ(display_dns_error(r.error()), "hits.bind: unexpected value  many ");

    ScriptedServer silent([](const Bytes&) -> std::optional<Bytes> { return std::nullopt; });
    r = query_dnsmasq_counter(silent.port(), "hits.bind");
    ASSERT_FALSE(r);
    EXPECT_TRUE(display_dns_error(r.error()).starts_with("hits.bind: no answer from forwarder: "));
    // The silent server saw exactly one datagram, so a missing answer is not retried.
    EXPECT_EQ(silent.queries(), 1) << "no retry";
}

TEST(DnsStatusQuery, NotAvailableWithoutARunningDnsmasqAndNoPacketSent) {
    testing::TempDir dir;
    auto paths = testing::scratch_dns_paths(dir);
    ScriptedServer server([](const Bytes& q) -> std::optional<Bytes> { return answer_to(q, txt("1")); });
    const config::DnsSettings settings{"lan0", server.port(), 100};

    // A program path that does not exist is reported as DnsmasqNotAvailable.
    paths.program = dir.file("missing-dnsmasq");
    auto r = get_dns_status(settings, paths);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, DnsError::Kind::DnsmasqNotAvailable);

    // The pid file names a live process that is not dnsmasq.
    paths.program = "/bin/sh";
    // The pid file names this test process, which is alive but is not running paths.program.
    dir.write("dnsmasq.pid", std::to_string(::getpid()) + "\n");
    r = get_dns_status(settings, paths);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, DnsError::Kind::DnsmasqNotAvailable);
    // Both failures are decided before any packet is sent, so the server count stays zero.
    EXPECT_EQ(server.queries(), 0);
}

TEST(DnsStatusJson, KeysInByteOrder) {
    // DnsStatus{1, 2, 3, 4, 5} fills cache_size, insertions, evictions, hits and misses in that
    // order. The dump lists the keys sorted by bytes instead, as nlohmann::json's default
    // map-backed object does.
    EXPECT_EQ(dns_status_json(DnsStatus{1, 2, 3, 4, 5}).dump(),
              R"({"cache_size":1,"evictions":3,"hits":4,"insertions":2,"misses":5})");
}

}  // namespace
}  // namespace zelkor::dns
