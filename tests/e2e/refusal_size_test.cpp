// A refusal of any size stays a few KiB: the running daemon refuses a 3.2 MB load-balancer deploy
// of 800,000 invalid ports and a deploy of 100,000 invalid routes with short replies naming how
// many more problems there were, and "edge-get-status" keeps being answered.

#include <cstdint>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "edge_test.hpp"

namespace zelkor::testing {
namespace {

using ::testing::EndsWith;

// A reply or status entry built from a refusal: the bounded text (4 KiB) with its envelope.
constexpr std::size_t kSmallReplyBytes = 4096 + 512;

// What a request may cost at its peak, in multiples of its body: the body, read where it lies,
// and the records read from it (about 2.2 times the body for these routes on an idle machine).
constexpr std::uint64_t kMemoryMultiple = 4;

class RefusalSizeE2e : public EdgeTest {
protected:
    // The reply body to `method`, checked to be small and to refuse with the tail of counted
    // problems after `found` problems.
    void expect_small_refusal(const std::string& method, const nlohmann::json& params, std::size_t found) {
        const auto c = call(method, params);
        ASSERT_TRUE(c.reply) << method << "\n" << daemon->describe();
        EXPECT_LT(c.reply->body.size(), kSmallReplyBytes) << method;
        const auto body = nlohmann::json::parse(c.reply->body);
        ASSERT_TRUE(body.contains("error")) << c.reply->body.substr(0, 1000);
        EXPECT_THAT(body["error"]["message"].get<std::string>(),
                    EndsWith(fmt::format("; and {} more problems", found - 16)));  // 16 named
    }
    void expect_small_status(const std::string& component) {
        const auto c = call("edge-get-status");
        ASSERT_TRUE(c.reply) << daemon->describe();
        EXPECT_LT(c.reply->body.size(), 2 * kSmallReplyBytes);
        const auto body = nlohmann::json::parse(c.reply->body);
        ASSERT_TRUE(body.contains("result")) << c.reply->body.substr(0, 1000);
        const auto& services = body["result"]["data"]["message"]["services"];
        ASSERT_TRUE(services.contains(component)) << c.reply->body.substr(0, 1000);
        EXPECT_EQ(services[component].value("state", ""), "FAILURE");
        EXPECT_THAT(services[component].value("error", ""), EndsWith("more problems"));
    }
};

TEST_F(RefusalSizeE2e, HugeRefusedDeploysGiveShortRepliesAndStatusStaysAnswered) {
    ASSERT_TRUE(serve());
    bootstrap();

    nlohmann::json ports = nlohmann::json::array();
    for (int i = 0; i < 800000; ++i) ports.push_back("x");
    const nlohmann::json lb = {
        {"incarnation", 2},
        {"virtual_servers",
         {{{"id", "vs1"}, {"ip_address", "192.0.2.1"}, {"ports", std::move(ports)}, {"pool", "p1"}}}},
        {"pools", {{{"id", "p1"}, {"algorithm", "ROUND_ROBIN"}}}}};
    expect_small_refusal("edge-deploy-lb", lb, 800000);
    expect_small_status("lb");

    nlohmann::json routes = nlohmann::json::array();
    for (int i = 0; i < 100000; ++i) routes.push_back({{"network", "10.0.0.1/8"}, {"gateway", "10.0.0.254"}});
    expect_small_refusal("edge-deploy-static-routes", {{"incarnation", 2}, {"routes", std::move(routes)}}, 100000);
    expect_small_status("routes");
}

// A request is bounded by max_reply_bytes. One over it is refused on the length its header
// announced, its body dropped frame by frame: the daemon's peak grows by less than half the body,
// and the body, no JSON at all, is never read. One under it costs a small multiple of its size at
// the peak, and the memory goes back after its reply.
TEST_F(RefusalSizeE2e, RequestsAreBoundedAndCostASmallMultipleOfTheirSize) {
    EdgeDaemonOptions options;
    options.extra_ini = "[AMQP]\nmax_reply_bytes = 8388608\n";
    ASSERT_TRUE(serve(options));
    bootstrap();

    ASSERT_TRUE(daemon->reset_peak_memory());
    const std::uint64_t idle = daemon->memory_kib("VmRSS");
    const std::string id = fresh_uuid();
    const auto refused = controller->exchange(daemon->edge_id(), std::string(8388609, 'x'), id);
    ASSERT_TRUE(refused) << daemon->describe();
    EXPECT_EQ(nlohmann::json::parse(refused->body)["error"]["message"],
              "Request (corr-ID " + id + ") is 8388609 bytes, over the 8388608-byte request limit ( [AMQP] "
              "max_reply_bytes ): refused unread. Fix: split the request or raise max_reply_bytes if the broker "
              "allows more.");
    // The figures of the sanitizer build's allocator are not the daemon's: the replies alone count there.
    const bool measured = !daemon->sanitized_memory();
    if (measured) {
        EXPECT_LT(daemon->peak_kib_over(idle), 4096u) << "KiB over idle";
    }

    // About 4 MiB of routes, every one refused.
    nlohmann::json routes = nlohmann::json::array();
    for (int i = 0; i < 85000; ++i) routes.push_back({{"network", "10.0.0.1/8"}, {"gateway", "10.0.0.254"}});
    const nlohmann::json params = {{"incarnation", 2}, {"routes", std::move(routes)}};
    const std::uint64_t body_kib = rpc_request_body(fresh_uuid(), "edge-deploy-static-routes", params).size() / 1024;
    ASSERT_TRUE(daemon->reset_peak_memory());
    const std::uint64_t before = daemon->memory_kib("VmRSS");
    expect_small_refusal("edge-deploy-static-routes", params, 85000);
    if (!measured) return;
    EXPECT_LT(daemon->peak_kib_over(before), kMemoryMultiple * body_kib) << "KiB over the start, for a body of " << body_kib << " KiB";
    // The allocator gives the memory back once the reply has left.
    EXPECT_TRUE(eventually([&] { return daemon->memory_kib("VmRSS") < before + body_kib; }))
        << daemon->memory_kib("VmRSS") << " KiB kept after the reply, " << before << " KiB before it";
}

}  // namespace
}  // namespace zelkor::testing
