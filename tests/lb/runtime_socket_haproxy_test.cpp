// The admin-socket client against Debian's real haproxy, run by the test on loopback in front of
// a small HTTP listener, and stopped at the end whatever the outcome.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "../support/temp_dir.hpp"
#include "probe_listener.hpp"
#include "lb/haproxy_config.hpp"
#include "lb/runtime_socket.hpp"

namespace zelkor::lb {
namespace {

using namespace std::chrono_literals;
using zelkor::testing::TempDir;

// Answers every connection on 127.0.0.1 with a fixed HTTP reply.
struct HttpListener : lb::fixtures::ProbeListener {
    HttpListener() : ProbeListener("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok") {}
};

constexpr const char* kHaproxyProgram = "/usr/sbin/haproxy";

// haproxy in the foreground, killed and reaped when the guard goes.
class HaproxyProcess {
public:
    explicit HaproxyProcess(const std::string& config) {
        pid_ = ::fork();
        if (pid_ == 0) {
            // Also gone when the test process dies without running the guard.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::execl(kHaproxyProgram, kHaproxyProgram, "-db", "-f", config.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~HaproxyProcess() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    HaproxyProcess(const HaproxyProcess&) = delete;
    HaproxyProcess& operator=(const HaproxyProcess&) = delete;

    bool running() {
        int status = 0;
        return pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0;
    }

private:
    pid_t pid_ = -1;
};

// Polls `read` until `want` holds or a few seconds have passed.
template <class Pred>
bool eventually(Pred want) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (want()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

const HaproxyStatRow* find_row(const std::vector<HaproxyStatRow>& rows, std::string_view px, std::string_view sv) {
    for (const auto& r : rows) {
        if (r.pxname == px && r.svname == sv) return &r;
    }
    return nullptr;
}

TEST(RealHaproxy, ShowStatParsesAndSetServerPutsAServerIntoMaintenance) {
    if (::access(kHaproxyProgram, X_OK) != 0) GTEST_SKIP() << "haproxy is not installed";
    TempDir dir;
    HttpListener member;
    const std::string sock = dir.file("haproxy.sock");
    const std::uint16_t front = lb::fixtures::closed_port();
    const std::string server = server_name(*IpAddress::parse("127.0.0.1"), member.port());
    const std::string config = dir.write("haproxy.cfg", fmt::format(R"(global
    stats socket {} mode 600 level admin

defaults
    mode http
    timeout connect 1s
    timeout client 5s
    timeout server 5s

frontend vs1
    bind 127.0.0.1:{}
    default_backend pool1

backend pool1
    server {} 127.0.0.1:{} check inter 100ms rise 1 fall 1
)",
                                                                    sock, front, server, member.port()));
    HaproxyProcess haproxy(config);

    std::vector<HaproxyStatRow> rows;
    const bool up = eventually([&] {
        const auto text = read_haproxy_stats(sock, 1000ms);
        if (!text) return false;
        rows = parse_show_stat(*text);
        const auto* row = find_row(rows, "pool1", server);
        // haproxy reports a server up before its first check has run ("* INI"): wait for the check.
        // A check under way keeps the last outcome behind "* ".
        return row != nullptr && haproxy_status_up(row->status) && row->check_status.ends_with("L4OK");
    });
    ASSERT_TRUE(up) << "haproxy did not report the server up";
    ASSERT_TRUE(haproxy.running());

    const auto* fe = find_row(rows, "vs1", "FRONTEND");
    ASSERT_NE(fe, nullptr);
    EXPECT_EQ(fe->type, kStatTypeFrontend);
    EXPECT_EQ(fe->status, "OPEN");
    EXPECT_TRUE(fe->req_tot.has_value());
    const auto* be = find_row(rows, "pool1", "BACKEND");
    ASSERT_NE(be, nullptr);
    EXPECT_EQ(be->type, kStatTypeBackend);
    const auto* srv = find_row(rows, "pool1", server);
    EXPECT_EQ(srv->type, kStatTypeServer);
    EXPECT_THAT(srv->check_status, ::testing::AnyOf("L4OK", "* L4OK"));

    EXPECT_TRUE(set_server_state("pool1", server, false, sock));
    const auto states = read_haproxy_server_states(sock);
    ASSERT_TRUE(states.has_value());
    EXPECT_FALSE(states->at("pool1").at(server));
    rows = parse_show_stat(read_haproxy_stats(sock).value_or(""));
    ASSERT_NE(find_row(rows, "pool1", server), nullptr);
    EXPECT_EQ(find_row(rows, "pool1", server)->status, "MAINT");

    // A server haproxy does not know is refused with its own text.
    EXPECT_FALSE(set_server_state("pool1", "s_nobody_1", false, sock));

    EXPECT_TRUE(set_server_state("pool1", server, true, sock));
    EXPECT_TRUE(eventually([&] {
        const auto s = read_haproxy_server_counters(sock, 1000ms);
        return s && s->first.at("pool1").at(server);
    }));
}

}  // namespace
}  // namespace zelkor::lb
