/*
 * Tests the ICMP probe at three levels. At the packet level, echo request bytes and checksum, and
 * which received buffers count as the reply to a given identifier and sequence. At the planning
 * level, identifier wraparound, the deduplicated address set of a pool, and which pools are
 * monitored by ICMP. At the real-socket level, loopback replies, an unavailable probe without
 * privileges, thousands of probes under a low descriptor limit, and a timeout against a peer that
 * never answers. Tests that need raw sockets or root skip otherwise.
 */
#include "lb/probe/icmp.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <unistd.h>
#include <string>
#include <vector>

#include <atomic>
#include <memory>

#include <boost/asio/this_coro.hpp>

#include "../support/lb_builders.hpp"
#include "probe_fakes.hpp"
#include "utils/async/runtime.hpp"
#include "utils/async/task_set.hpp"

namespace zelkor::lb {
namespace {

using namespace std::chrono_literals;

using builders::ip;
using fixtures::raw_sockets_allowed;

std::vector<std::uint8_t> bytes(std::initializer_list<int> values) {
    std::vector<std::uint8_t> out;
    for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

// An echo reply as the peer sends it back: our request with the type changed.
std::vector<std::uint8_t> reply_to(bool v6, std::uint16_t identifier, std::uint16_t sequence) {
    auto packet = build_echo_request(v6, identifier, sequence);
    packet[0] = v6 ? 129 : 0;
    return packet;
}

// Prepends a zeroed IPv4 header of `header_words` 32-bit words. The first byte holds version 4 in
// the high nibble and the header length in words in the low nibble, so 5 gives 20 bytes and 7
// gives 28 bytes with options.
std::vector<std::uint8_t> with_ipv4_header(std::vector<std::uint8_t> icmp, int header_words) {
    std::vector<std::uint8_t> packet(static_cast<std::size_t>(header_words) * 4, 0);
    packet[0] = static_cast<std::uint8_t>(0x40 | header_words);
    packet.insert(packet.end(), icmp.begin(), icmp.end());
    return packet;
}

TEST(IcmpEcho, RequestLayoutAndChecksum) {
    const auto v4 = build_echo_request(false, 0x1234, 1);
    // 25 bytes: the 8-byte ICMP header followed by the 17-byte payload text.
    ASSERT_EQ(v4.size(), 25u);
    EXPECT_EQ(std::vector<std::uint8_t>(v4.begin(), v4.begin() + 8), bytes({8, 0, 0x53, 0xb8, 0x12, 0x34, 0, 1}));
    EXPECT_EQ(std::string(v4.begin() + 8, v4.end()), "zelkor-edge-probe");
    // The checksum makes the one's complement sum over the message (odd byte high) come out all ones.
    std::uint32_t sum = 0;
    // Adds the message as big-endian 16-bit words; an odd last byte counts as the high byte of a
    // word whose low byte is zero.
    for (std::size_t i = 0; i < v4.size(); i += 2) sum += (v4[i] << 8) | (i + 1 < v4.size() ? v4[i + 1] : 0);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    EXPECT_EQ(sum, 0xffffu);

    const auto v6 = build_echo_request(true, 7, 1);
    // The ICMPv6 request carries type 128 and leaves its checksum bytes zero.
    EXPECT_EQ(std::vector<std::uint8_t>(v6.begin(), v6.begin() + 8), bytes({128, 0, 0, 0, 0, 7, 0, 1}));
}

TEST(IcmpEcho, ReplyMatching) {
    const auto good4 = reply_to(false, 300, 1);
    auto longer = reply_to(false, 300, 1);
    longer.push_back('x');
    auto other_payload = reply_to(false, 300, 1);
    // Index 24 is the last payload byte.
    other_payload[24] = 'X';
    auto request4 = build_echo_request(false, 300, 1);
    struct Case {
        const char* name;
        bool v6;
        std::vector<std::uint8_t> data;
        bool match;
    };
    // IPv4 input may start with an IP header whose length comes from its first byte. In "header
    // longer than the data", 0x4f claims 15 words (60 bytes) but only 4 bytes follow. ICMPv6 input
    // is matched bare, so a prepended header makes it fail. A match needs the reply type for the
    // family, the identifier, the sequence, and the whole payload; extra bytes after the payload
    // are allowed.
    const std::vector<Case> cases = {
        {"bare ICMP reply", false, good4, true},
        {"after a 20-byte IP header", false, with_ipv4_header(good4, 5), true},
        {"after an IP header with options", false, with_ipv4_header(good4, 7), true},
        {"trailing bytes are allowed", false, with_ipv4_header(longer, 5), true},
        {"our own request", false, with_ipv4_header(request4, 5), false},
        {"another identifier", false, with_ipv4_header(reply_to(false, 301, 1), 5), false},
        {"another sequence", false, with_ipv4_header(reply_to(false, 300, 2), 5), false},
        {"another payload", false, with_ipv4_header(other_payload, 5), false},
        {"payload cut short", false, std::vector<std::uint8_t>(good4.begin(), good4.end() - 1), false},
        {"header longer than the data", false, bytes({0x4f, 0, 0, 0}), false},
        {"fewer than 8 bytes", false, bytes({0, 0, 1, 1, 1}), false},
        {"empty", false, {}, false},
        {"ICMPv6 reply", true, reply_to(true, 300, 1), true},
        {"ICMPv6 takes no IP header", true, with_ipv4_header(reply_to(true, 300, 1), 5), false},
        {"ICMPv4 type on ICMPv6", true, good4, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_probe_echo_reply(c.v6, c.data, 300, 1), c.match);
    }
}

TEST(IcmpEcho, IdentifierCounterWrapsToZero) {
    IcmpIdentifierCounter counter;
    std::uint16_t last = 0;
    // The first 65535 calls return 1 through 65535, so the counter starts after 0 and wraps back
    // to 0.
    for (int i = 0; i < 65535; ++i) last = counter.next();
    EXPECT_EQ(last, 65535);
    EXPECT_EQ(counter.next(), 0);
    EXPECT_EQ(counter.next(), 1);
}

TEST(IcmpEcho, ProbeSetAndMonitoredPools) {
    Pool pool;
    pool.id = "p";
    auto add = [&](const char* address, std::uint16_t port, AdminState admin = AdminState::Enabled) {
        Member m;
        m.ip = ip(address);
        m.port = port;
        m.admin_state = admin;
        pool.members.push_back(m);
    };
    add("2001:db8::1", 80);
    add("10.0.0.9", 80);
    add("10.0.0.5", 80);
    add("10.0.0.5", 8080);
    add("10.0.0.7", 80, AdminState::Disabled);
    EXPECT_EQ(icmp_probe_set(pool), (std::vector<IpAddress>{ip("10.0.0.5"), ip("10.0.0.9"), ip("2001:db8::1")}));

    LbData data;
    data.pools.push_back(pool);
    data.pools[0].monitor = Monitor{};
    data.pools[0].monitor->type = MonitorType::Icmp;
    data.pools.push_back(pool);
    data.pools[1].id = "tcp";
    data.pools[1].monitor = Monitor{};
    data.pools.push_back(pool);
    data.pools[2].id = "none";
    // Only the pool whose monitor type is Icmp counts. A default Monitor and a missing monitor
    // both do not, and a disabled configuration yields no pools.
    auto pools = icmp_monitored_pools(data);
    ASSERT_EQ(pools.size(), 1u);
    EXPECT_EQ(pools[0]->id, "p");
    data.enabled = false;
    EXPECT_TRUE(icmp_monitored_pools(data).empty());
}

TEST(IcmpProbe, LoopbackAnswersOnBothFamilies) {
    if (!raw_sockets_allowed()) GTEST_SKIP() << "needs raw sockets (root)";
    utils::Runtime runtime(2, 2);
    for (const char* address : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(address);
        auto result = runtime.block_on(probe_icmp("web", ip(address), 2s));
        EXPECT_EQ(result, (IcmpProbeResult{"web", ip(address), IcmpOutcome::Reply, std::nullopt}));
    }
}

// Without the right to open raw sockets a probe reports why it could not go out; it is no verdict.
void probe_without_privileges() {
    // The group is dropped before the user, because once the user is dropped the process may no
    // longer change its group. Exit code 2 separates a failed drop from a wrong result.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) std::_Exit(2);
    utils::Runtime runtime(1, 1);
    const auto result = runtime.block_on(probe_icmp("web", ip("127.0.0.1"), 1s));
    const IcmpProbeResult want{"web", ip("127.0.0.1"), IcmpOutcome::Unavailable, "ICMP probe unavailable (raw socket)"};
    std::_Exit(result == want ? 0 : 1);
}

TEST(IcmpProbe, WithoutRawSocketsTheProbeIsUnavailable) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
    // The body runs in a child process, so the dropped privileges never reach the rest of the test
    // run.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(probe_without_privileges(), ::testing::ExitedWithCode(0), "");
}

// A round of thousands of probes at once holds two descriptors, not one per probe: it goes
// through under an open-file limit far below the number of probes, and every member answers.
void probe_many_under_a_low_file_limit() {
    // 256 descriptors is far below the 2000 concurrent probes.
    rlimit low{256, 256};
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) std::_Exit(2);
    utils::Runtime runtime(1, 1);
    auto round = []() -> asio::awaitable<int> {
        auto replies = std::make_shared<std::atomic<int>>(0);
        {
            utils::TaskSet tasks(co_await asio::this_coro::executor);
            for (int i = 0; i < 2000; ++i) {
                const auto address = ip(("127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1)).c_str());
                auto one = [](IpAddress a, std::shared_ptr<std::atomic<int>> n) -> asio::awaitable<void> {
                    auto probing = probe_icmp("web", a, 10s);
                    const auto result = co_await std::move(probing);
                    if (result.outcome == IcmpOutcome::Reply) ++*n;
                };
                tasks.spawn(one(address, replies));
            }
            // All probes finish before the task set's scope closes, and only then is the reply
            // count read.
            co_await tasks.drain();
        }
        co_return replies->load();
    };
    const int replies = runtime.block_on(round());
    // On failure, the exit code carries the reply count modulo 200, offset by 10, to tell it apart
    // from the limit failure (2) and success (0).
    std::_Exit(replies == 2000 ? 0 : 10 + replies % 200);
}

TEST(IcmpProbe, ThousandsOfProbesAtOnceShareOneSocketPerFamily) {
    if (!raw_sockets_allowed()) GTEST_SKIP() << "needs raw sockets (root)";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(probe_many_under_a_low_file_limit(), ::testing::ExitedWithCode(0), "");
}

// A veth pair whose far end sits, without an address, in a network namespace of the test: echo
// requests to its subnet go out and nothing ever answers.
class SilentPeer {
public:
    // Names carry the pid so that runs at the same time do not collide.
    SilentPeer() : ns_("zkprobe" + std::to_string(::getpid())), link_("zkp" + std::to_string(::getpid())) {
        ok_ = run("ip netns add " + ns_) && run("ip link add " + link_ + "a type veth peer name " + link_ + "b") &&
              run("ip link set " + link_ + "b netns " + ns_) && run("ip addr add 10.213.7.1/30 dev " + link_ + "a") &&
              run("ip link set " + link_ + "a up") && run("ip -n " + ns_ + " link set " + link_ + "b up");
    }
    ~SilentPeer() {
        // Errors are silenced, since a partly built setup may have nothing to delete.
        run("ip link del " + link_ + "a 2>/dev/null");
        run("ip netns del " + ns_ + " 2>/dev/null");
    }
    bool ok() const { return ok_; }

private:
    static bool run(const std::string& command) { return std::system(command.c_str()) == 0; }
    std::string ns_;
    std::string link_;
    bool ok_ = false;
};

TEST(IcmpProbe, SilentAddressTimesOut) {
    if (!raw_sockets_allowed()) GTEST_SKIP() << "needs raw sockets (root)";
    SilentPeer peer;
    ASSERT_TRUE(peer.ok());
    utils::Runtime runtime(2, 2);
    const auto start = std::chrono::steady_clock::now();
    auto result = runtime.block_on(probe_icmp("web", ip("10.213.7.2"), 1s));
    const auto took = std::chrono::steady_clock::now() - start;
    // A silent peer is a NoReply verdict with no message, unlike Unavailable. It takes at least
    // the 1s timeout, and under 3s.
    EXPECT_EQ(result.outcome, IcmpOutcome::NoReply);
    EXPECT_FALSE(result.message);
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 3s);
}

}  // namespace
}  // namespace zelkor::lb
