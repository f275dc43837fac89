/*
 * Unit tests for the passive-probe helpers: the verdict from counter growth, the choice of pools
 * and of probe settings, status-line parsing, the list of accepted statuses, and the probe request
 * text. PassiveProbeIo then runs the real HTTP and TCP probes against ProbeListener instances and
 * a closed port, with each probe blocked on by its own runtime.
 */
#include "lb/probe/passive.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "../support/lb_builders.hpp"
#include "probe_listener.hpp"
#include "utils/async/runtime.hpp"

namespace zelkor::lb {
namespace {

using namespace std::chrono_literals;
using fixtures::ProbeListener;

using builders::ip;

// Each field grows by current minus previous, or by 0 when it went backwards. For example, "clean
// sessions equal to retries" grows by 3 sessions, 1 connection error and 2 retries: its 2 clean
// sessions do not outnumber its 2 retries, so the verdict is down. Growth without sessions, or
// with retries but no errors, gives no verdict.
TEST(PassiveJudgement, FromCounterGrowth) {
    struct Counters {
        std::uint64_t stot = 0, econ = 0, eresp = 0, wretr = 0;
    };
    // The sum of two kMax error counts must stay at least as large as the sessions instead of
    // wrapping to a small value, which would make the member look clean.
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        const char* name;
        Counters previous, current;
        std::optional<bool> verdict;
    };
    const std::vector<Case> cases = {
        {"no traffic", {5, 1, 1, 1}, {5, 1, 1, 1}, std::nullopt},
        {"mostly clean sessions", {100, 0, 0, 0}, {110, 2, 0, 0}, true},
        {"errors eat the sessions, retries not outnumbered", {0, 0, 0, 0}, {2, 2, 0, 1}, false},
        {"clean sessions equal to retries", {0, 0, 0, 0}, {3, 1, 0, 2}, false},
        {"response errors count too", {0, 0, 0, 0}, {4, 0, 4, 0}, false},
        {"retries without errors give nothing", {0, 0, 0, 0}, {1, 0, 0, 1}, std::nullopt},
        {"counters that went backwards grow by 0", {900, 50, 50, 50}, {3, 0, 0, 0}, std::nullopt},
        {"a restart with new sessions", {900, 50, 50, 50}, {950, 0, 0, 0}, true},
        {"error sum saturates", {0, 0, 0, 0}, {kMax, kMax, kMax, 0}, false},
    };
    // Each case is traced by name, so a failing row can be identified.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(judge_passive(c.previous, c.current), c.verdict);
    }
}

// Only pools whose monitor has max_fails 0 are selected, ICMP included, and they keep config
// order. The default monitor and a pool with no monitor are left out, and a disabled config
// selects nothing.
TEST(PassiveProbe, TargetsAndSettings) {
    LbData data;
    Pool plain;
    plain.id = "plain";
    plain.monitor = Monitor{};
    Pool passive = plain;
    passive.id = "passive";
    passive.monitor->max_fails = 0;
    Pool icmp = passive;
    icmp.id = "icmp";
    icmp.monitor->type = MonitorType::Icmp;
    Pool bare;
    bare.id = "bare";
    data.pools = {plain, passive, bare, icmp};
    auto pools = passive_monitored_pools(data);
    ASSERT_EQ(pools.size(), 2u);
    EXPECT_EQ(pools[0]->id, "passive");
    EXPECT_EQ(pools[1]->id, "icmp");
    data.enabled = false;
    EXPECT_TRUE(passive_monitored_pools(data).empty());

    // A timeout of 0 becomes 1 s. Method, path and status list fall back to GET, / and empty, and
    // only the Http type turns http on.
    Monitor monitor;
    monitor.timeout = 0;
    auto settings = passive_probe_settings(monitor);
    EXPECT_EQ(settings.timeout, 1s);
    EXPECT_EQ(settings.method, "GET");
    EXPECT_EQ(settings.path, "/");
    EXPECT_TRUE(settings.expect.empty());
    EXPECT_FALSE(settings.http);
    monitor.type = MonitorType::Http;
    monitor.method = "HEAD";
    monitor.url = "/health";
    monitor.expect_status = std::vector<std::uint32_t>{200, 204};
    monitor.timeout = 4;
    settings = passive_probe_settings(monitor);
    EXPECT_EQ(settings.timeout, 4s);
    EXPECT_EQ(settings.method, "HEAD");
    EXPECT_EQ(settings.path, "/health");
    EXPECT_EQ(settings.expect, (std::vector<std::uint32_t>{200, 204}));
    EXPECT_TRUE(settings.http);
}

TEST(PassiveProbe, StatusLineParsing) {
    struct Case {
        const char* text;
        std::optional<std::uint32_t> status;
    };
    // The status is the token after the version, once leading blanks are skipped. An optional '+'
    // is allowed, it must be all digits, and it must fit 32 bits. For example, "  HTTP/1.1\t+204
    // No" gives 204, while 4294967296 overflows and gives nothing.
    const std::vector<Case> cases = {
        {"HTTP/1.1 302 Found\r\n", 302},  {"HTTP/1.0 200\r\n", 200},       {"  HTTP/1.1\t+204 No\r\n", 204},
        {"HTTP/1.1", std::nullopt},       {"HTTP/1.1 ", std::nullopt},     {"HTTP/1.1 2x0 OK", std::nullopt},
        {"HTTP/1.1 -200 OK", std::nullopt}, {"HTTP/1.1 + OK", std::nullopt}, {"X 4294967295", 4294967295u},
        {"X 4294967296", std::nullopt},   {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_http_status(c.text), c.status);
    }
    // An empty list accepts 200 and 302 but not 199 or 400; a non-empty list accepts only its own
    // members.
    EXPECT_TRUE(http_status_accepted(302, {}));
    EXPECT_TRUE(http_status_accepted(200, {}));
    EXPECT_FALSE(http_status_accepted(400, {}));
    EXPECT_FALSE(http_status_accepted(199, {}));
    EXPECT_FALSE(http_status_accepted(302, {200}));
    EXPECT_TRUE(http_status_accepted(503, {200, 503}));
}

// An IPv6 address is written in brackets in the Host header.
TEST(PassiveProbe, RequestTextBracketsIpv6Host) {
    EXPECT_EQ(http_probe_request(ip("10.0.0.5"), "GET", "/"),
              "GET / HTTP/1.0\r\nHost: 10.0.0.5\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(http_probe_request(ip("2001:db8::5"), "HEAD", "/health"),
              "HEAD /health HTTP/1.0\r\nHost: [2001:db8::5]\r\nConnection: close\r\n\r\n");
}

class PassiveProbeIo : public ::testing::Test {
protected:
    // Wraps the HTTP probe with GET / and pool "web", blocking on the runtime until the probe
    // returns.
    PassiveProbeResult http(std::uint16_t port, std::vector<std::uint32_t> expect = {}, const char* address = "127.0.0.1",
                            std::chrono::seconds timeout = 2s) {
        return runtime_.block_on(
            passive_http_probe("web", SocketAddress{ip(address), port}, "GET", "/", std::move(expect), timeout));
    }
    PassiveProbeResult tcp(std::uint16_t port) {
        return runtime_.block_on(passive_tcp_probe("web", SocketAddress{ip("127.0.0.1"), port}, 2s));
    }
    utils::Runtime runtime_{2, 2};
};

TEST_F(PassiveProbeIo, HttpStatusJudgedAgainstTheAcceptedList) {
    ProbeListener found("HTTP/1.1 302 Found\r\nLocation: /x\r\n\r\n");
    const auto accepted = http(found.port());
    // The result carries the pool id and the member address along with ok.
    EXPECT_EQ(accepted, (PassiveProbeResult{"web", {ip("127.0.0.1"), found.port()}, true}));
    EXPECT_FALSE(http(found.port(), {200}).ok);
    EXPECT_TRUE(http(found.port(), {200, 302}).ok);
    ASSERT_FALSE(found.requests().empty());
    EXPECT_EQ(found.requests()[0], "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");

    // A reply cut short before the status code, a 500, an empty reply and a refused connect all
    // fail.
    ProbeListener partial("HTTP/1.1");
    EXPECT_FALSE(http(partial.port()).ok);
    ProbeListener error("HTTP/1.1 500 Oops\r\n\r\n");
    EXPECT_FALSE(http(error.port()).ok);
    ProbeListener empty("");
    EXPECT_FALSE(http(empty.port()).ok);
    EXPECT_FALSE(http(fixtures::closed_port()).ok);
}

TEST_F(PassiveProbeIo, HttpOverIpv6SendsABracketedHost) {
    ProbeListener found("HTTP/1.0 200 OK\r\n\r\n", true);
    EXPECT_TRUE(http(found.port(), {}, "::1").ok);
    ASSERT_FALSE(found.requests().empty());
    EXPECT_EQ(found.requests()[0], "GET / HTTP/1.0\r\nHost: [::1]\r\nConnection: close\r\n\r\n");
}

// The silent listener keeps the connection open and never replies, so the probe can only end at
// its 1 s deadline; the 3 s bound shows it ends there rather than waiting longer.
TEST_F(PassiveProbeIo, SilentServerFailsAtTheDeadline) {
    ProbeListener silent("", false, true);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(http(silent.port(), {}, "127.0.0.1", 1s).ok);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 3s);
}

// Success comes from the connect alone, whatever the listener would send.
TEST_F(PassiveProbeIo, TcpConnectOnly) {
    ProbeListener open("never sent");
    EXPECT_TRUE(tcp(open.port()).ok);
    EXPECT_FALSE(tcp(fixtures::closed_port()).ok);
}

}  // namespace
}  // namespace zelkor::lb
