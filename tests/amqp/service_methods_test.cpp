// The DNS and DHCP methods around their deploys and queries, on a host without dnsmasq, dhcpd or
// haproxy at their FreeBSD paths: params, the incarnation gate, the status record and the error
// codes.

#include "pf_methods_fixture.hpp"

namespace zelkor::amqp::fixtures {
namespace {

using ServiceMethods = PfMethods;

// Each deploy answers with its program's not-available code and records a failure carrying the
// incarnation from its params.
TEST_F(ServiceMethods, DeploysRecordTheMissingProgramAndKeepTheIncarnation) {
    bootstrapped(true);
    EXPECT_EQ(outcome(call("edge-deploy-dns", J(R"({"incarnation": 3, "default_upstream": ["9.9.9.9"]})"))),
              "-100: dnsmasq not available");
    // The recorded text is the same as the reply's message, without the code.
    EXPECT_EQ(status("dns"), failure("dnsmasq not available", 3));
    EXPECT_EQ(outcome(call("edge-deploy-dhcp", J(R"({"incarnation": 4, "scopes": []})"))), "-101: dhcpd not available");
    EXPECT_EQ(status("dhcp"), failure("dhcpd not available", 4));
    // Nothing was stored, so the same incarnation is tried again rather than skipped.
    EXPECT_EQ(outcome(call("edge-deploy-dhcp", J(R"({"incarnation": 4})"))), "-101: dhcpd not available");
    // A failed DNS or DHCP deploy makes no pf call.
    EXPECT_TRUE(calls.empty()) << "pf untouched";
}

// The load balancer's deploy on a host without haproxy answers with its own code likewise.
TEST_F(ServiceMethods, AnLbDeployWithoutHaproxyRecordsTheMissingProgram) {
    bootstrapped(true);
    // haproxy's code is -103, next after the DNS and DHCP codes of -100 and -101.
    EXPECT_EQ(outcome(call("edge-deploy-lb", J(R"({"incarnation": 6, "enabled": false})"))),
              "-103: haproxy not available");
    EXPECT_EQ(status("lb"), failure("haproxy not available", 6));
    EXPECT_TRUE(calls.empty()) << "pf untouched";
}

// With 5 and 4 stored, a deploy whose incarnation is not above the stored one still answers as a
// success and logs the skip.
TEST_F(ServiceMethods, StaleIncarnationsAreSkippedWithTheSuccessReply) {
    bootstrapped(true);
    // The incarnations are set under the write lock of deploy_lock before any call, so the deploys
    // see them.
    rt.block_on([](std::shared_ptr<DaemonState> s) -> asio::awaitable<void> {
        auto record = co_await s->deploy_lock.write();
        record->dns_incarnation = 5;
        record->dhcp_incarnation = 4;
    }(state));
    EXPECT_EQ(outcome(call("edge-deploy-dns", J(R"({"incarnation": 5})"))), R"(ok: "Deploy DNS done")");
    EXPECT_EQ(outcome(call("edge-deploy-dhcp", J(R"({"incarnation": 4})"))), R"(ok: "Deploy DHCP done")");
    EXPECT_THAT(logged("edge_deploy_dns"), ::testing::Contains("Skipping DNS deploy: incarnation 5 <= current 5"));
    EXPECT_THAT(logged("edge_deploy_dhcp"), ::testing::Contains("Skipping DHCP deploy: incarnation 4 <= current 4"));
    // A skip records neither success nor failure: the component has no status entry at all.
    EXPECT_FALSE(status("dns"));
    EXPECT_FALSE(status("dhcp"));
}

// Params that fail to parse answer with code -1 and a text naming the params type, and leave no
// status behind.
TEST_F(ServiceMethods, ParamsErrorsAreNotRecorded) {
    bootstrapped(true);
    // DNS params given as an array; an upstream that is a number, with incarnation left out; and a
    // DHCP scope given as a two-element array.
    const std::pair<const char*, nlohmann::json> cases[] = {
        {"edge-deploy-dns", J(R"([1, ["9.9.9.9"]])")},
        {"edge-deploy-dns", J(R"({"default_upstream": 5})")},
        {"edge-deploy-dhcp", J(R"({"incarnation": 1, "scopes": [["lan0", "a"]]})")},
    };
    // The second case reports the missing incarnation, not the upstream's wrong type.
    const char* expected[] = {
        "-1: Invalid deploy DNS params: invalid type: sequence, expected struct DeployDnsParams",
        "-1: Invalid deploy DNS params: missing field `incarnation`",
        "-1: Invalid deploy DHCP params: invalid length 2, expected struct DhcpScope with 12 elements",
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(outcome(call(cases[i].first, cases[i].second)), expected[i]);
    }
    // No component at all has a status entry after the parse failures.
    EXPECT_TRUE(state->snapshot_component_status().empty());
}

// Queries answer with the same codes as the deploys, after logging their start line exactly once.
TEST_F(ServiceMethods, QueriesAnswerWithTheirNotAvailableCodes) {
    bootstrapped(true);
    EXPECT_EQ(outcome(call("edge-get-dns-status")), "-100: dnsmasq not available");
    EXPECT_EQ(outcome(call("edge-get-dhcp-leases")), "-101: dhcpd not available");
    EXPECT_EQ(logged("edge_get_dns_status"), std::vector<std::string>{"Getting DNS forwarder status"});
    EXPECT_EQ(logged("edge_get_dhcp_leases"), std::vector<std::string>{"Getting DHCP leases"});
}

}  // namespace
}  // namespace zelkor::amqp::fixtures
