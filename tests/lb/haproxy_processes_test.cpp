// What the process table tells about the haproxy master: its workers, and whether it is loading a
// configuration.

#include <gtest/gtest.h>

#include "lb/haproxy_ops.hpp"

namespace zelkor::lb {
namespace {

// Each case parses one process listing, with columns pid, parent pid, session id and command, for
// master pid 4242. In "waiting master", 100 and 101 are haproxy children of 4242 and count as
// workers. 102 is a shell whose parent is 101, so it is not a worker. Worker 101 carries -sf, yet
// reloading stays false: only the master's own command line decides it.
TEST(HaproxyProcesses, WorkersAndAReloadUnderWay) {
    const struct {
        const char* name;
        const char* listing;
        std::optional<HaproxyProcesses> want;
    } cases[] = {
        {"waiting master",
         "    1     0     1 /sbin/init\n"
         " 4242     1  4242 /usr/local/sbin/haproxy -W -D -f /var/zelkor/haproxy.cfg\n"
         "  100  4242  4242 /usr/local/sbin/haproxy -W -D -f /var/zelkor/haproxy.cfg\n"
         "  101  4242  4242 /usr/local/sbin/haproxy -sf 100 -x sockpair@3 -W -D -f /var/zelkor/haproxy.cfg\n"
         "  102   101  4242 /bin/sh -c check\n",
         HaproxyProcesses{false, {100, 101}}},
        {"loading master",
         " 4242     1  4242 /usr/local/sbin/haproxy -sf 101 -x sockpair@4 -W -D -f /var/zelkor/haproxy.cfg\n"
         "  101  4242  4242 /usr/local/sbin/haproxy -W -D -f /var/zelkor/haproxy.cfg\n",
         HaproxyProcesses{true, {101}}},
        {"words, not parts of words",
         " 4242     1  4242 /opt/ha-x/haproxy -W -D -f /etc/-sf.cfg\n", HaproxyProcesses{false, {}}},
        {"unreadable lines and no master",
         "PID PPID SID COMMAND\n\n  x 4242 1 haproxy\n 4243 1 4243 haproxy -W\n 100 4242\n", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = parse_haproxy_processes(c.listing, 4242);
        // ASSERT ends the test on a mismatch, so the `c.want->` reads below only run when both
        // sides hold a value.
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
        if (!got) continue;
        EXPECT_EQ(got->reloading, c.want->reloading) << c.name;
        EXPECT_EQ(got->workers, c.want->workers) << c.name;
    }
}

}  // namespace
}  // namespace zelkor::lb
