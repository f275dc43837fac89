// The UDP path against the stand-in pfctl: the anchor with its table, the table loop's rewrite
// and state kills, and the eviction of a removed pool, as pfctl sees them.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../support/machine_lock.hpp"
#include "../support/temp_dir.hpp"
#include "host.hpp"

namespace zelkor::testing {
namespace {

using Calls = std::vector<std::vector<std::string>>;

TEST(UdpTableOnHost, LoopRewritesTableAndEvictionKillsIt) {
    if (auto why = host_unavailable()) GTEST_SKIP() << "stand-in host unavailable: " << *why;
    // The driver's responders bind port 45353 on 127.0.0.2 and 127.0.0.3.
    MachineLock port_lock{"udp-45353"};
    TempDir state;
    std::filesystem::create_directories(state.file("pf"));
    // One state of each member, inbound through the redirection, and one of another service.
    std::ofstream(state.file("pf/states"))
        << "all udp 127.0.0.3:45353 (192.0.2.10:53) <- 198.51.100.1:4000       MULTIPLE:SINGLE\n"
           "   age 00:00:05, expires in 00:00:55, 1:1 pkts, 32:32 bytes, rule 2\n"
           "   id: 00000000000000a1 creatorid: 0000beef\n"
           "all udp 127.0.0.2:45353 (192.0.2.10:53) <- 198.51.100.1:4001       MULTIPLE:SINGLE\n"
           "   age 00:00:05, expires in 00:00:55, 1:1 pkts, 32:32 bytes, rule 2\n"
           "   id: 00000000000000a2 creatorid: 0000beef\n"
           "all udp 10.9.9.9:123 <- 198.51.100.1:4002       MULTIPLE:SINGLE\n"
           "   id: 00000000000000a3 creatorid: 0000beef\n";

    const auto out = run_on_host(state.path(), std::nullopt, {kDriverDir + "/driver_udp_table_rounds", "45353"});

    ASSERT_EQ(out.code, 0) << out.stdout_text << out.stderr_text;
    const Calls expected{
        {"pfctl", "-a", "lb", "-n", "-f", "/tmp/zelkor_lb_pass.tmp"},
        {"pfctl", "-a", "lb", "-f", "/tmp/zelkor_lb_pass.tmp"},
        // The second round's second miss of 127.0.0.3.
        {"pfctl", "-a", "lb", "-t", "lb_udp_dns", "-T", "replace", "-f", "/tmp/zelkor_lb_table.tmp"},
        {"pfctl", "-s", "state", "-vv"},
        {"pfctl", "-k", "id", "-k", "00000000000000a1/0000beef"},
        {"pfctl", "-a", "lb", "-t", "lb_udp_dns", "-T", "show"},
        // The pool removed by a deploy.
        {"pfctl", "-a", "lb", "-t", "lb_udp_dns", "-T", "kill"},
        {"pfctl", "-s", "state", "-vv"},
        {"pfctl", "-k", "id", "-k", "00000000000000a2/0000beef"},
    };
    EXPECT_EQ(call_log(state.path()), expected);
    const auto result = nlohmann::json::parse(out.stdout_text);
    EXPECT_EQ(result["table"], "   127.0.0.2\n");
    std::ifstream states(state.file("pf/states"));
    const std::string left((std::istreambuf_iterator<char>(states)), std::istreambuf_iterator<char>());
    EXPECT_EQ(left, "all udp 10.9.9.9:123 <- 198.51.100.1:4002       MULTIPLE:SINGLE\n"
                    "   id: 00000000000000a3 creatorid: 0000beef\n");
    std::ifstream tables_in(state.file("pf/tables.json"));
    const auto tables = nlohmann::json::parse(tables_in);
    EXPECT_FALSE(tables["lb"].contains("lb_udp_dns"));
}

}  // namespace
}  // namespace zelkor::testing
