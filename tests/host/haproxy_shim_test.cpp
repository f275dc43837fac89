// /usr/local/sbin/haproxy on the stand-in host: Debian's haproxy accepts the server keywords of
// server-side TLS without SNI through the shim, for a check, a start and a reload alike, and the
// master's command line shows the FreeBSD path and the file it was given, as the daemon looks
// for them. The shim reads the file only when haproxy does.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "../support/machine_lock.hpp"
#include "../support/temp_dir.hpp"
#include "host.hpp"

namespace zelkor::testing {
namespace {

namespace fs = std::filesystem;

int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.62", &a.sin_addr);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

std::string config(int port) {
    return "global\n    daemon\n    uid 0\n    chroot /\n    pidfile /var/run/haproxy.pid\n"
           "    stats socket /var/run/haproxy.sock mode 600 level admin\n\n"
           "defaults\n    mode tcp\n    timeout connect 5s\n    timeout client 30s\n    timeout server 30s\n\n"
           "frontend vs\n    bind 127.0.0.62:" + std::to_string(port) + "\n    default_backend p\n\n"
           "backend p\n    server s_127_0_0_1_1 127.0.0.1:1 ssl verify none no-sni-auto no-check-sni-auto\n";
}

// Checks with both programs, starts through the shim, swaps in the file with the second port,
// reloads and waits for that port; the output tells each step.
constexpr const char* kShimScript = R"(
cfg=/var/zelkor/haproxy.cfg
/usr/sbin/haproxy -c -q -f $cfg >/dev/null 2>&1 && echo "debian accepts"
/usr/local/sbin/haproxy -c -q -f $cfg || exit 10
/usr/local/sbin/haproxy -W -D -f $cfg || exit 11
# The process started returns once it has forked the master, which writes its pid into the file
# the first one created empty: until it has, the file names no one.
for i in $(seq 300); do
    pid=$(cat /var/run/haproxy.pid)
    [ -n "$pid" ] && break
    sleep 0.1
done
# The master re-executes itself after its start: until it has, ps shows no command line
# ("[haproxy]"), then the shim's.
for i in $(seq 300); do
    command=$(ps -p "$pid" -o command=)
    case "$command" in /usr/local/sbin/haproxy*) break ;; esac
    sleep 0.1
done
echo "$command"
mv /var/zelkor/next.cfg $cfg
# A master still re-executing itself after its start drops the signal: send it again, as the
# daemon does.
for i in $(seq 100); do
    if ((i % 10 == 1)); then kill -USR2 "$pid"; fi
    sleep 0.1
    if (exec 3<>/dev/tcp/127.0.0.62/$1) 2>/dev/null; then echo "reloaded"; break; fi
done
kill -TERM "$pid"
)";

TEST(HaproxyShimOnHost, ServerTlsWithoutSniChecksStartsAndReloads) {
    if (auto why = host_unavailable()) GTEST_SKIP() << "stand-in host unavailable: " << *why;
    // haproxy on 127.0.0.62, which the UDP balancing tests use too.
    MachineLock vip_lock{"lb-vip-127.0.0.62"};
    ASSERT_TRUE(fs::exists("/usr/sbin/haproxy")) << "Debian's haproxy is missing: run scripts/install-deps";
    TempDir state;
    TempDir seed;
    const int first = free_port();
    int second = free_port();
    while (second == first) second = free_port();
    fs::create_directories(seed.path() + "/var/zelkor");
    std::ofstream(seed.path() + "/var/zelkor/haproxy.cfg") << config(first);
    std::ofstream(seed.path() + "/var/zelkor/next.cfg") << config(second);

    const auto out = run_on_host(state.path(), seed.path(), {"/bin/bash", "-c", kShimScript, "script", std::to_string(second)});
    EXPECT_EQ(out.code, 0) << out.stdout_text << out.stderr_text;
    EXPECT_EQ(out.stdout_text.find("debian accepts"), std::string::npos) << "the keywords no longer need the shim";
    EXPECT_NE(out.stdout_text.find("/usr/local/sbin/haproxy -W -D -f /var/zelkor/haproxy.cfg\n"), std::string::npos)
        << out.stdout_text;
    EXPECT_NE(out.stdout_text.find("reloaded"), std::string::npos) << out.stdout_text << out.stderr_text;
}

// A master re-executes itself after each start and reload only to watch its workers, and reads no
// configuration then: nor may the shim, whose read would come while the daemon replaces the file
// for the next deploy (a fifo an operator left there held such a master for good). Run as that
// re-execution is (haproxy, missing the master's state, ends at once), the shim leaves the file
// and its copy alone.
TEST(HaproxyShimOnHost, MasterWatchingItsWorkersReadsNoConfiguration) {
    if (auto why = host_unavailable()) GTEST_SKIP() << "stand-in host unavailable: " << *why;
    ASSERT_TRUE(fs::exists("/usr/sbin/haproxy")) << "Debian's haproxy is missing: run scripts/install-deps";
    TempDir state;
    TempDir seed;
    fs::create_directories(seed.path() + "/var/zelkor");
    std::ofstream(seed.path() + "/var/zelkor/haproxy.cfg") << config(1);
    const auto out = run_on_host(state.path(), seed.path(),
                                 {"/bin/bash", "-c",
                                  "HAPROXY_MWORKER_WAIT_ONLY=1 /usr/local/sbin/haproxy -W -f /var/zelkor/haproxy.cfg "
                                  ">/dev/null 2>&1; ls /run/zelkor-haproxy/var/zelkor 2>/dev/null; echo ended"});
    EXPECT_EQ(out.code, 0) << out.stderr_text;
    EXPECT_EQ(out.stdout_text, "ended\n") << out.stderr_text;
}

}  // namespace
}  // namespace zelkor::testing
