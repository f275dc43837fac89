// Static routes, interface counters and the bootstrap's routes step through the router, with
// /sbin/route and netstat standing in as recording fakes.

#include "pf_methods_fixture.hpp"

namespace zelkor::amqp::fixtures {
namespace {

using ::testing::Return;

nlohmann::json routes_params(std::uint64_t incarnation, const char* routes) {
    nlohmann::json p = J(routes);
    return nlohmann::json{{"incarnation", incarnation}, {"routes", p}};
}

constexpr const char* kTwo = R"([{"network": "10.20.0.0/16", "gateway": "10.0.0.1"},
                                 {"network": "10.30.0.0/24", "gateway": "10.0.0.2"}])";

class HostMethods : public PfMethods {};

TEST_F(HostMethods, StaticRoutesDeploySkipFailureAndRetry) {
    bootstrapped(true);
    EXPECT_EQ(outcome(call("edge-deploy-static-routes", routes_params(3, kTwo))), R"(ok: "Deploy routes done")");
    EXPECT_EQ(route_calls(), (std::vector<std::string>{"add 10.20.0.0/16 10.0.0.1", "add 10.30.0.0/24 10.0.0.2"}));
    EXPECT_EQ(status("routes"), success(3));

    // Array form, same incarnation: skipped.
    EXPECT_EQ(outcome(call("edge-deploy-static-routes", J(R"([3, []])"))), R"(ok: "Deploy routes done")");
    EXPECT_EQ(route_calls().size(), 2u);
    EXPECT_EQ(logged("edge_deploy_static_routes").back(), "Skipping routes deploy: incarnation 3 <= current 3");

    // The second route fails: the previous routes are put back (the second one fails there too and
    // is only logged), the status records the failure of the deploy. The table listed before the
    // deploy held no route for the network, so the add's "File exists" stands as it is.
    failing_routes = {"add 10.30.0.0/24 10.0.0.2"};
    EXPECT_EQ(outcome(call("edge-deploy-static-routes", routes_params(4, kTwo))),
              "-1: Failed to add route 10.30.0.0/24 via 10.0.0.2: /sbin/route add -net 10.30.0.0/24 10.0.0.2 failed "
              "(code 1): route: writing to routing socket: File exists");
    const auto calls = route_calls();
    EXPECT_EQ(std::vector<std::string>(calls.begin() + 2, calls.end()),
              (std::vector<std::string>{"delete 10.20.0.0/16 10.0.0.1", "delete 10.30.0.0/24 10.0.0.2",
                                        "add 10.20.0.0/16 10.0.0.1", "add 10.30.0.0/24 10.0.0.2",
                                        "add 10.30.0.0/24 10.0.0.2"}));
    EXPECT_EQ(status("routes")->state, DeployState::Failure);
    EXPECT_EQ(status("routes")->incarnation, 4u);

    // Not stored, so the same request goes through once the host takes it.
    failing_routes.clear();
    EXPECT_EQ(outcome(call("edge-deploy-static-routes", routes_params(4, kTwo))), R"(ok: "Deploy routes done")");
    EXPECT_EQ(status("routes"), success(4));
}

TEST_F(HostMethods, StaticRoutesRefusedBeforeAnyCommand) {
    bootstrapped(true);
    const struct {
        nlohmann::json params;
        const char* outcome;
    } cases[] = {
        {J(R"({"routes": []})"), "-1: Invalid deploy routes params: missing field `incarnation`"},
        {routes_params(1, R"([{"network": "10.0.0.0/8", "gateway": "-iface"}])"),
         "-1: Invalid route 10.0.0.0/8 via -iface: gateway must be an IPv4 address"},
        {routes_params(2, R"([{"network": "10.0.0.1/8", "gateway": "10.0.0.1"}])"),
         "-1: Invalid route 10.0.0.1/8 via 10.0.0.1: network must be an IPv4 network in CIDR form without host bits"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(call("edge-deploy-static-routes", c.params)), c.outcome);
    EXPECT_TRUE(route_calls().empty());
}

// netstat's table, or an error: a failed netstat (its error text without the line feed it ends
// with), and one that ends well but prints no table, which cannot tell the counters.
// The table is read as netstat prints it, piece by piece, never as one text; a netstat that fails
// after some of its table is an error, and what was read of it is dropped.
TEST_F(HostMethods, InterfaceCountersAreReadAsNetstatPrintsThem) {
    bootstrapped(true);
    using Pieces = std::vector<std::string>;
    const auto printing = [](Pieces pieces, bool fails) {
        return [pieces, fails](const utils::OutputSink& sink) -> tl::expected<void, utils::CommandError> {
            for (const auto& piece : pieces) sink(piece);
            if (fails) return tl::unexpected(zelkor::testing::non_zero_error("/usr/bin/netstat", "-biW -f link", 1, "x"));
            return {};
        };
    };
    EXPECT_CALL(*stats, show_interfaces()).Times(0);
    EXPECT_CALL(*stats, read_interfaces(::testing::_))
        .WillOnce(printing({"Name Mtu Ipkts Idrop Ib", "ytes Opkts Obytes\nem0 1500 10 1 1000 20 2000\nem", "1 9000 1 2 3 4 5"},
                           false))
        .WillOnce(printing({"Name Mtu Ipkts Idrop Ibytes Opkts Obytes\n", "em0 1500 10 1 1000 20 2000\n"}, true))
        .WillOnce(printing({"netstat: kvm", "_openfiles\n"}, false));
    EXPECT_EQ(outcome(call("edge-get-stats")),
              R"(ok: {"interfaces":{"em0":{"dropped":1,"rx_bytes":1000,"rx_pkts":10,"tx_bytes":2000,"tx_pkts":20},)"
              R"("em1":{"dropped":2,"rx_bytes":3,"rx_pkts":1,"tx_bytes":5,"tx_pkts":4}}})");
    EXPECT_EQ(outcome(call("edge-get-stats")), "-1: /usr/bin/netstat -biW -f link failed (code 1): x");
    EXPECT_EQ(outcome(call("edge-get-stats")),
              "-1: /usr/bin/netstat -biW -f link printed no interface table: netstat: kvm_openfiles\\n");
}

TEST_F(HostMethods, InterfaceCounters) {
    bootstrapped(true);
    const std::string header = "Name Mtu Network Address Ipkts Ierrs Idrop Ibytes Opkts Oerrs Obytes Coll\n";
    const auto failed = [](const char* text) {
        return tl::unexpected(zelkor::testing::non_zero_error("/usr/bin/netstat", "-biW -f link", 1, text));
    };
    EXPECT_CALL(*stats, show_interfaces())
        .WillOnce(Return(header + "em0 1500 <Link#1> 00:00:00:00:00:01 10 0 1 1000 20 0 2000 0\n"))
        .WillOnce(Return(header))
        .WillOnce(Return(failed("x")))
        .WillOnce(Return(failed("netstat: illegal option -- W\nusage: netstat [-46AaLnRSTWx] [-f protocol_family]\n")))
        .WillOnce(Return(std::string("")))
        .WillOnce(Return(std::string("netstat: sysctl: net.link.generic.ifdata: No such file or directory\n")))
        .WillOnce(Return(std::string("Name Ipkts Ibytes\nem0 1 2\n")));
    EXPECT_EQ(outcome(call("edge-get-stats")),
              R"(ok: {"interfaces":{"em0":{"dropped":1,"rx_bytes":1000,"rx_pkts":10,"tx_bytes":2000,"tx_pkts":20}}})");
    EXPECT_EQ(outcome(call("edge-get-stats")), R"(ok: {"interfaces":{}})");
    EXPECT_EQ(outcome(call("edge-get-stats")), "-1: /usr/bin/netstat -biW -f link failed (code 1): x");
    EXPECT_EQ(outcome(call("edge-get-stats")),
              "-1: /usr/bin/netstat -biW -f link failed (code 1): netstat: illegal option -- W\n"
              "usage: netstat [-46AaLnRSTWx] [-f protocol_family]");
    EXPECT_EQ(outcome(call("edge-get-stats")), "-1: /usr/bin/netstat -biW -f link printed no interface table: ");
    EXPECT_EQ(outcome(call("edge-get-stats")),
              "-1: /usr/bin/netstat -biW -f link printed no interface table: netstat: sysctl: "
              "net.link.generic.ifdata: No such file or directory\\n");
    EXPECT_EQ(outcome(call("edge-get-stats")),
              "-1: /usr/bin/netstat -biW -f link printed no interface table: Unexpected netstat header: expected "
              "columns Name, Ipkts, Idrop, Ibytes, Opkts, Obytes; got: [\"Name\", \"Ipkts\", \"Ibytes\"]");
    EXPECT_EQ(logged("edge_get_stats").front(), "Getting interface stats");
}

TEST_F(HostMethods, BootstrapRoutesStep) {
    start(false);
    failing_routes = {"add 10.30.0.0/24 10.0.0.2"};
    auto p = J(R"({"routes_incarnation": 7})");
    p["policy"] = bootstrap_policy(5);
    p["routes"] = J(kTwo);
    EXPECT_EQ(outcome(call("edge-bootstrap", p)),
              "-1: Failed to add route 10.30.0.0/24 via 10.0.0.2: /sbin/route add -net 10.30.0.0/24 10.0.0.2 failed "
              "(code 1): route: writing to routing socket: File exists");
    EXPECT_EQ(status("fw"), success(5));
    EXPECT_EQ(status("routes")->state, DeployState::Failure);
    EXPECT_EQ(state->current_lifecycle(), Lifecycle::AwaitingBootstrap);

    failing_routes.clear();
    EXPECT_EQ(outcome(call("edge-bootstrap", p)), R"(ok: "Bootstrap done")");
    EXPECT_EQ(status("routes"), success(7));
    // The routes incarnation is stored: an older deploy is skipped.
    EXPECT_EQ(outcome(call("edge-deploy-static-routes", routes_params(6, "[]"))), R"(ok: "Deploy routes done")");
    EXPECT_EQ(status("routes"), success(7));
}

}  // namespace
}  // namespace zelkor::amqp::fixtures
