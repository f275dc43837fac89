// Large deploys in flight: the running daemon reads the params of eight valid 30 MB NAT deploys
// off its runtime's thread, one deploy after the other, and answers "edge-get-status" meanwhile.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../support/nat_rules.hpp"
#include "edge_test.hpp"

namespace zelkor::testing {
namespace {

using LargeDeploysE2e = EdgeTest;

// The deploys are valid but not newer than the NAT the daemon runs: each is read, validated and
// answered as done without rendering 30 MB for pfctl. Deploys run one after the other, and while
// a 30 MB deploy waits for its turn the daemon takes no other delivery (its bound on the bytes of
// waiting deliveries), so a status sent behind them is taken only once the deploy before the last
// has ended: it is sent when the daemon has taken all eight and read the seventh, and answered
// while the eighth is checked and read on the blocking pool.
TEST_F(LargeDeploysE2e, StatusIsAnsweredWhileLargeDeploysAreRead) {
    ASSERT_TRUE(serve());
    bootstrap();
    const std::uint64_t incarnation = 100;
    auto params = J(R"({"rules": [{"action": "SNAT", "iface": "wan0", "from": "10.1.0.0/24", "to": "any",
                                  "translated": "198.51.100.7"}]})");
    params["incarnation"] = incarnation;
    ASSERT_EQ(rpc("edge-deploy-nat", params), "Deploy NAT done") << daemon->describe();

    constexpr int kDeploys = 8;
    // The sanitizer build's daemon takes about 12 s to read each of these on an idle machine: there
    // the deploys are a tenth of the size, which takes the same road (read in a job).
    const bool sanitized = daemon->sanitized_memory();
    const std::string large = nat_params_text(incarnation, nat_rules_text(sanitized ? 3'000'000 : 30'000'000));
    const std::size_t received = daemon->count("Message received");
    ASSERT_TRUE(daemon->reset_peak_memory());
    const std::uint64_t before = daemon->memory_kib("VmRSS");
    const std::size_t read = daemon->count("Deploying NAT");
    std::vector<std::string> ids;
    for (int i = 0; i < kDeploys; ++i) {
        ids.push_back(fresh_uuid());
        const std::string body =
            R"({"jsonrpc":"2.0","id":")" + ids.back() + R"(","method":"edge-deploy-nat","params":)" + large + "}";
        controller->send_control(daemon->edge_id(), body, controller->reply_here(ids.back()));
    }
    // Bounds for a fault only.
    constexpr auto kLimit = std::chrono::minutes(3);
    ASSERT_TRUE(daemon->wait_for("Message received", received + kDeploys, kLimit));
    ASSERT_TRUE(daemon->wait_for("Deploying NAT", read + kDeploys - 1, kLimit));

    const std::string status_id = fresh_uuid();
    const auto sent = std::chrono::steady_clock::now();
    controller->send_control(daemon->edge_id(), rpc_request_body(status_id, "edge-get-status"),
                             controller->reply_here(status_id));
    std::optional<std::chrono::steady_clock::duration> answered;
    std::vector<std::string> deploys_answered;
    while (!answered || deploys_answered.size() < ids.size()) {
        auto reply = controller->next_reply(kLimit);
        ASSERT_TRUE(reply) << daemon->describe();
        if (reply->correlation_id == status_id) {
            answered = std::chrono::steady_clock::now() - sent;
            const auto nat = nlohmann::json::parse(reply->body)["result"]["data"]["message"]["services"]["nat"];
            EXPECT_EQ(nat, nlohmann::json({{"incarnation", incarnation}, {"state", "SUCCESS"}}));
            continue;
        }
        ASSERT_TRUE(reply->correlation_id);
        EXPECT_EQ(reply->body, rpc_result_body(*reply->correlation_id, "Deploy NAT done"));
        deploys_answered.push_back(*reply->correlation_id);
    }
    EXPECT_LT(*answered, std::chrono::milliseconds(1500))
        << std::chrono::duration_cast<std::chrono::milliseconds>(*answered).count() << " ms";
    // Answered in the order they were sent, each read and validated whole.
    EXPECT_EQ(deploys_answered, ids);
    EXPECT_EQ(daemon->count("Skipping NAT deploy: incarnation 100 <= current 100"), std::size_t{kDeploys});
    // In flight, the deploys cost one request's peak (about 4.5 times its body) and the few bodies
    // waiting, 6.4 times one body in all as measured: never all eight bodies at once.
    // The sanitizer build's allocator figures are not the daemon's.
    if (!sanitized) {
        const std::uint64_t body_kib = large.size() / 1024;
        EXPECT_LT(daemon->peak_kib_over(before), 10 * body_kib) << "KiB over the start";
    }
}

}  // namespace
}  // namespace zelkor::testing
