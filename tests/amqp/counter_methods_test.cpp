// "edge-get-fw-stats" and "edge-get-nat-stats": the counters of the listings, as {"rules": ...}.

#include <algorithm>
#include <condition_variable>
#include <future>
#include <set>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "amqp/methods/counters_query.hpp"
#include "amqp/reply_budget.hpp"
#include "../support/runtime_turn.hpp"
#include "pf_methods_fixture.hpp"

namespace zelkor::amqp::fixtures {
namespace {

using ::testing::_;
using ::testing::Return;

using CounterQueries = PfMethods;

TEST_F(CounterQueries, FirewallCounters) {
    bootstrapped(true);
    ON_CALL(*stats, show_filter_rules())
        .WillByDefault(Return("block drop in all\n  [ Evaluations: 8 Packets: 0 Bytes: 800 States: 0 ]\n"));
    ON_CALL(*stats, show_anchor_filter_rules(_)).WillByDefault(Return(""));
    ON_CALL(*stats, show_anchor_filter_rules("local_gw"))
        .WillByDefault(Return("pass in proto tcp to port 80 keep state\n  [ Evaluations: 3 Packets: 9 Bytes: 90 ]\n"));

    const auto r = call("edge-get-fw-stats");
    ASSERT_TRUE(r) << display_rpc_error(r.error());
    EXPECT_EQ(r->dump(),
              R"({"rules":{"categories":{"auto_service":{},"default":{},"emergency":{},)"
              R"("local_gw":{"pass in proto tcp to port 80 keep state":{"bytes":90,"hit_count":3}},)"
              R"("shared_pre":{},"system":{},"tcp_strict":{}},)"
              R"("system":{"block drop in all":{"bytes":800,"hit_count":8}},"user":{}}})");
    EXPECT_EQ(logged("edge_get_fw_stats"), std::vector<std::string>{"Getting FW stats"});
}

TEST_F(CounterQueries, NatCounters) {
    bootstrapped(true);
    ON_CALL(*stats, show_nat_rules())
        .WillByDefault(Return("nat on em0 inet from 10.0.0.0/24 to any -> 198.51.100.7\n"
                              "  [ Evaluations: 5 Packets: 40 Bytes: 4000 States: 2 ]\n"));
    ON_CALL(*stats, show_anchor_nat_rules(_)).WillByDefault(Return(""));
    ON_CALL(*stats, show_anchor_nat_rules("fip"))
        .WillByDefault(Return("binat on wan0 from 10.0.0.5 to any -> 203.0.113.5\n"
                              "  [ Evaluations: 1 Packets: 7 Bytes: 70 States: 1 ]\n"));

    const auto r = call("edge-get-nat-stats");
    ASSERT_TRUE(r) << display_rpc_error(r.error());
    EXPECT_EQ(r->dump(),
              R"({"rules":{"fip":{"binat on wan0 from 10.0.0.5 to any -> 203.0.113.5":)"
              R"({"bytes":70,"packets":7,"states":1}},"nat":{},)"
              R"("system":{"nat on em0 inet from 10.0.0.0/24 to any -> 198.51.100.7":)"
              R"({"bytes":4000,"packets":40,"states":2}},"user":{}}})");
    EXPECT_EQ(logged("edge_get_nat_stats"), std::vector<std::string>{"Getting NAT stats"});
}

TEST_F(CounterQueries, FailedListingIsAnInternalError) {
    bootstrapped(true);
    const auto err = zelkor::testing::nonzero_pfctl("-s rules -v", 1, "pfctl: /dev/pf: Permission denied");
    ON_CALL(*stats, show_filter_rules()).WillByDefault(Return(tl::unexpected(err)));
    ON_CALL(*stats, show_nat_rules()).WillByDefault(Return(tl::unexpected(err)));
    for (const char* method : {"edge-get-fw-stats", "edge-get-nat-stats"}) {
        const auto r = call(method);
        ASSERT_FALSE(r) << method;
        EXPECT_EQ(r.error().kind(), RpcError::Kind::Internal) << method;
        EXPECT_EQ(display_rpc_error(r.error()), utils::to_error(err).message) << method;
    }
    EXPECT_TRUE(state->snapshot_component_status().empty());
}

// pfctl's own error text ends with a line feed, which the reply does not keep; a listing that ends
// well but holds nothing of pf's cannot tell the counters, and is no empty rule set.
TEST_F(CounterQueries, AListingThatIsNoneIsAnError) {
    bootstrapped(true);
    ON_CALL(*stats, show_anchor_filter_rules(_)).WillByDefault(Return(""));
    ON_CALL(*stats, show_anchor_nat_rules(_)).WillByDefault(Return(""));
    const auto failed = tl::unexpected(
        zelkor::testing::nonzero_pfctl("-sn -v", 1, "pfctl: DIOCGETRULES: Operation not supported by device\n"));
    EXPECT_CALL(*stats, show_nat_rules())
        .WillOnce(Return(failed))
        .WillOnce(Return("No ALTQ support in kernel\nALTQ related functions disabled\n"));
    EXPECT_EQ(outcome(call("edge-get-nat-stats")),
              "-1: /sbin/pfctl -sn -v failed (code 1): pfctl: DIOCGETRULES: Operation not supported by device");
    EXPECT_EQ(outcome(call("edge-get-nat-stats")),
              "-1: /sbin/pfctl -sn -v printed no NAT rule listing: No ALTQ support in kernel\\nALTQ related "
              "functions disabled\\n");
    EXPECT_CALL(*stats, show_filter_rules()).WillOnce(Return("")).WillOnce(Return("garbage\n"));
    EXPECT_EQ(outcome(call("edge-get-fw-stats")),
              R"(ok: {"rules":{"categories":{"auto_service":{},"default":{},"emergency":{},"local_gw":{},)"
              R"("shared_pre":{},"system":{},"tcp_strict":{}},"system":{},"user":{}}})");
    EXPECT_EQ(outcome(call("edge-get-fw-stats")), "-1: /sbin/pfctl -s rules -v printed no rule listing: garbage\\n");
}

// The listing runs under deploy_lock held shared: a deploy waiting for the lock cannot start
// while the counters are read.
TEST_F(CounterQueries, ListingHoldsTheDeployLockShared) {
    bootstrapped(true);
    bool exclusive_free_during_listing = true;
    ON_CALL(*stats, show_filter_rules()).WillByDefault([&] {
        exclusive_free_during_listing = state->deploy_lock.try_write().has_value();
        return pf::StatsText("");
    });
    ASSERT_TRUE(call("edge-get-fw-stats"));
    EXPECT_FALSE(exclusive_free_during_listing);
    EXPECT_TRUE(state->deploy_lock.try_write().has_value());
}

// A deploy beside a stream of "edge-get-fw-stats": the queries waiting at the same time share one
// listing, so the deploy waits for the listing running when it came, not for one listing per
// query in flight.
TEST_F(CounterQueries, DeployBesideAStreamOfQueriesWaitsForTheRunningListing) {
    bootstrapped(true);
    const auto hang_limit = std::chrono::seconds(120);  // a safety net only
    std::mutex mu;
    std::condition_variable changed;
    bool listings_go = false;
    int listings = 0;
    std::optional<int> listings_before_deploy;
    ON_CALL(*stats, show_filter_rules()).WillByDefault([&] {
        std::unique_lock lk(mu);
        ++listings;
        changed.notify_all();
        changed.wait(lk, [&] { return listings_go; });
        return pf::StatsText("");
    });
    ON_CALL(ops, check_anchor(_, _)).WillByDefault([&](const std::string&, const std::string&) {
        std::lock_guard lk(mu);
        if (!listings_before_deploy) listings_before_deploy = listings;
        return pf::PfStatus();
    });

    // One runtime thread: the requests start in the order they are sent, each up to its first wait.
    utils::Runtime one{1, 64};
    std::vector<std::string> outcomes;
    auto send = [&](const std::string& method, std::optional<nlohmann::json> params = std::nullopt) {
        JsonRpcRequest request;
        request.jsonrpc = "2.0";
        request.method = method;
        request.params = std::move(params);
        asio::co_spawn(one.executor(), route_request(state, std::move(request)),
                       [&, method](std::exception_ptr e, MethodResult r) {
                           std::lock_guard lk(mu);
                           outcomes.push_back(method + " " + (e ? "exception" : outcome(r)));
                           changed.notify_all();
                       });
    };
    constexpr int kBefore = 16;
    constexpr int kAfter = 16;
    send("edge-get-fw-stats");
    {
        std::unique_lock lk(mu);
        ASSERT_TRUE(changed.wait_for(lk, hang_limit, [&] { return listings == 1; }));
    }
    for (int i = 1; i < kBefore; ++i) send("edge-get-fw-stats");
    send("edge-deploy-nat", nat_data(1));
    for (int i = 0; i < kAfter; ++i) send("edge-get-fw-stats");
    zelkor::testing::wait_for_queued(one.executor());

    std::unique_lock lk(mu);
    listings_go = true;
    changed.notify_all();
    ASSERT_TRUE(changed.wait_for(lk, hang_limit, [&] { return outcomes.size() == kBefore + 1 + kAfter; }));
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), R"(edge-deploy-nat ok: "Deploy NAT done")"), 1);
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), R"(edge-get-fw-stats ok: {"rules":{"categories":)"
                                                           R"({"auto_service":{},"default":{},"emergency":{},)"
                                                           R"("local_gw":{},"shared_pre":{},"system":{},)"
                                                           R"("tcp_strict":{}},"system":{},"user":{}}})"),
              kBefore + kAfter);
    // The read gathered behind it takes the lock once it has its share of the reply budget, and
    // so after the deploy, which came first.
    EXPECT_EQ(listings_before_deploy, 1) << "the listing running when the deploy came";
    EXPECT_LT(listings, kBefore + kAfter);
}

// A query aborted while it waits for a shared listing stops waiting at once, but its share of
// deploy_lock stays until that listing has ended; the other queries of the listing are answered.
TEST_F(CounterQueries, QueryAbortedWhileWaitingForASharedListing) {
    bootstrapped(true);
    const auto hang_limit = std::chrono::seconds(120);  // a safety net only
    std::mutex mu;
    std::condition_variable changed;
    bool listings_go = false;
    int listings = 0;
    ON_CALL(*stats, show_filter_rules()).WillByDefault([&] {
        std::unique_lock lk(mu);
        ++listings;
        changed.notify_all();
        changed.wait(lk, [&] { return listings_go; });
        return pf::StatsText("");
    });

    utils::Runtime one{1, 8};
    std::vector<std::string> outcomes;
    asio::cancellation_signal abort_second;
    auto send = [&](std::string name, asio::cancellation_slot slot) {
        JsonRpcRequest request;
        request.jsonrpc = "2.0";
        request.method = "edge-get-fw-stats";
        asio::co_spawn(one.executor(), route_request(state, std::move(request)),
                       asio::bind_cancellation_slot(slot, [&, name](std::exception_ptr e, MethodResult r) {
                           std::lock_guard lk(mu);
                           outcomes.push_back(name + (e ? " aborted" : r ? " ok" : " failed"));
                           changed.notify_all();
                       }));
    };
    send("first", {});
    {
        std::unique_lock lk(mu);
        ASSERT_TRUE(changed.wait_for(lk, hang_limit, [&] { return listings == 1; }));
    }
    send("second", abort_second.slot());
    send("third", {});
    asio::post(one.executor(), [&] { abort_second.emit(asio::cancellation_type::terminal); });
    {
        std::unique_lock lk(mu);
        ASSERT_TRUE(changed.wait_for(lk, hang_limit, [&] { return outcomes.size() == 1; }));
        EXPECT_EQ(outcomes, std::vector<std::string>{"second aborted"});
    }
    EXPECT_FALSE(state->deploy_lock.try_write().has_value()) << "the aborted query's share stays with its listing";

    std::unique_lock lk(mu);
    listings_go = true;
    changed.notify_all();
    ASSERT_TRUE(changed.wait_for(lk, hang_limit, [&] { return outcomes.size() == 3; }));
    // The first and the third are answered from two reads, each built on the blocking pool: in
    // either order.
    std::sort(outcomes.begin() + 1, outcomes.end());
    EXPECT_EQ(outcomes, (std::vector<std::string>{"second aborted", "first ok", "third ok"}));
    EXPECT_EQ(listings, 2);
    EXPECT_TRUE(state->deploy_lock.try_write().has_value()) << "every share is given up before the answers";
}

// The reply of fw-stats written from its record, as one text.
ReplyBody written_reply(const pf::FwStats& stats) {
    return methods::write_streamed(
        [&](json::StreamWriter& w) {
            w.begin_object();
            w.key("rules");
            pf::write_fw_stats(w, stats);
            w.end_object();
        },
        std::nullopt);
}

// "edge-get-fw-stats" as the router runs it, with its parses counted, and the one numbered
// `held_parse` (from 1) held until `parses_go`.
struct CountedParses {
    std::mutex mu;
    std::condition_variable changed;
    int parses = 0;
    int held_parse = 0;
    bool parses_go = false;

    asio::awaitable<MethodResult> query(std::shared_ptr<DaemonState> state) {
        auto parse = [this](const pf::CounterListings& l) {
            {
                std::unique_lock lk(mu);
                const int n = ++parses;
                changed.notify_all();
                if (n == held_parse) changed.wait(lk, [&] { return parses_go; });
            }
            return written_reply(pf::parse_fw_stats(l));
        };
        return methods::query_counters(
            std::move(state), &DaemonState::fw_stats_reads, "zelkor_edge_daemon::amqp::methods::edge_get_fw_stats",
            "Getting FW stats", [](pf::StatsSource& s) { return pf::read_fw_listings(s); }, std::move(parse));
    }
};

// The queries joined on one read of the listings build one reply between them: the listings are
// parsed once per read, not once per query, and every query is answered with that one text,
// counted once in the reply budget for as long as any of them holds it.
TEST_F(CounterQueries, QueriesJoinedOnOneReadBuildOneReply) {
    bootstrapped(true);
    const auto hang_limit = std::chrono::seconds(120);  // a safety net only
    std::string rules;
    for (int i = 0; i < 2000; ++i) {
        rules += fmt::format("pass in proto tcp to port {} keep state\n  [ Evaluations: 3 Packets: 9 Bytes: 90 ]\n", i);
    }
    ASSERT_GE(pf::counter_build_bytes(rules.size()), kLargeReplyMin) << "the build takes its share of the budget";
    CountedParses counted;
    bool listings_go = false;
    int listings = 0;
    ON_CALL(*stats, show_filter_rules()).WillByDefault([&] {
        std::unique_lock lk(counted.mu);
        ++listings;
        counted.changed.notify_all();
        counted.changed.wait(lk, [&] { return listings_go; });
        return pf::StatsText(rules);
    });

    utils::Runtime one{1, 8};
    std::vector<MethodResult> answers;
    // The first query's reply goes as a published one does (its text kept aside): the read gathered
    // behind it, when no build of its kind has told its size yet, waits for the budget to be empty.
    std::string first_text;
    auto send = [&](bool first = false) {
        asio::co_spawn(one.executor(), counted.query(state), [&, first](std::exception_ptr e, MethodResult r) {
            std::lock_guard lk(counted.mu);
            if (first && !e && r) {
                first_text = r->text();
                answers.insert(answers.begin(), tl::unexpected(RpcError::internal("published")));
            } else if (first) {
                first_text = "the first query failed";
                answers.insert(answers.begin(), e ? tl::unexpected(RpcError::internal("exception")) : std::move(r));
            } else {
                answers.push_back(e ? tl::unexpected(RpcError::internal("exception")) : std::move(r));
            }
            counted.changed.notify_all();
        });
    };
    send(true);
    {
        std::unique_lock lk(counted.mu);
        ASSERT_TRUE(counted.changed.wait_for(lk, hang_limit, [&] { return listings == 1; }));
    }
    constexpr int kJoined = 8;  // on the read gathered behind the running one
    for (int i = 0; i < kJoined; ++i) send();
    zelkor::testing::wait_for_queued(one.executor());

    std::unique_lock lk(counted.mu);
    listings_go = true;
    counted.changed.notify_all();
    ASSERT_TRUE(counted.changed.wait_for(lk, hang_limit, [&] { return answers.size() == kJoined + 1; }));
    EXPECT_EQ(listings, 2);
    EXPECT_EQ(counted.parses, 2) << "one parse per read, not one per query";
    ASSERT_TRUE(answers.front().has_value() == false && answers.front().error().kind() == RpcError::Kind::Internal &&
                *answers.front().error().text() == "published")
        << first_text;
    answers.erase(answers.begin());
    std::set<const char*> texts;
    for (const auto& a : answers) {
        ASSERT_TRUE(a) << display_rpc_error(a.error());
        EXPECT_EQ(a->text(), first_text);
        texts.insert(a->text().data());
    }
    EXPECT_EQ(texts.size(), 1u) << "the queries of one read share one text";
    EXPECT_EQ(reply_budget().held(), first_text.size()) << "counted once, while its replies are held";
    EXPECT_EQ(reply_budget().waiting(), 0u) << "nothing waits for a share once built";
    answers.pop_back();
    EXPECT_EQ(reply_budget().held(), first_text.size()) << "until the last of them is gone";
    answers.clear();
    EXPECT_EQ(reply_budget().held(), 0u);
}

// A query aborted while it builds the reply of its read hands the build to another query of that
// read, which builds it in its place; the others are answered with it.
TEST_F(CounterQueries, AQueryAbortedWhileBuildingHandsTheBuildOver) {
    bootstrapped(true);
    const auto hang_limit = std::chrono::seconds(120);  // a safety net only
    CountedParses counted;
    counted.held_parse = 2;  // the parse of the read gathered behind the first
    bool listings_go = false;
    int listings = 0;
    std::vector<std::string> outcomes;
    ON_CALL(*stats, show_filter_rules()).WillByDefault([&] {
        std::unique_lock lk(counted.mu);
        const int n = ++listings;
        counted.changed.notify_all();
        // The second read once the first query has been answered, so that the parses come in order.
        counted.changed.wait(lk, [&] { return n == 1 ? listings_go : !outcomes.empty(); });
        return pf::StatsText("pass in proto tcp to port 80 keep state\n  [ Evaluations: 3 Packets: 9 Bytes: 90 ]\n");
    });

    utils::Runtime one{1, 8};
    struct EndHeldParse {
        CountedParses& counted;
        ~EndHeldParse() {
            std::lock_guard lk(counted.mu);
            counted.parses_go = true;
            counted.changed.notify_all();
        }
    } end_held_parse{counted};  // before the runtime's pool is joined, whatever the test found
    std::vector<asio::cancellation_signal> aborts(4);
    auto send = [&](int i) {
        asio::co_spawn(one.executor(), counted.query(state),
                       asio::bind_cancellation_slot(aborts[i].slot(), [&, i](std::exception_ptr e, MethodResult r) {
                           std::lock_guard lk(counted.mu);
                           outcomes.push_back(std::to_string(i) + (e ? " aborted" : r ? " ok" : " failed"));
                           counted.changed.notify_all();
                       }));
    };
    send(0);
    {
        std::unique_lock lk(counted.mu);
        ASSERT_TRUE(counted.changed.wait_for(lk, hang_limit, [&] { return listings == 1; }));
    }
    for (int i = 1; i < 4; ++i) send(i);
    zelkor::testing::wait_for_queued(one.executor());
    {
        std::unique_lock lk(counted.mu);
        listings_go = true;
        counted.changed.notify_all();
        // The first query of the second read, resumed first on the one runtime thread, builds.
        ASSERT_TRUE(counted.changed.wait_for(lk, hang_limit, [&] { return counted.parses == 2; }));
    }
    asio::post(one.executor(), [&] { aborts[1].emit(asio::cancellation_type::terminal); });
    std::unique_lock lk(counted.mu);
    // All answered while the aborted build is still held.
    ASSERT_TRUE(counted.changed.wait_for(lk, hang_limit, [&] { return outcomes.size() == 4; }));
    std::sort(outcomes.begin(), outcomes.end());
    EXPECT_EQ(outcomes, (std::vector<std::string>{"0 ok", "1 aborted", "2 ok", "3 ok"}));
    EXPECT_EQ(counted.parses, 3) << "the aborted build, and the one in its place";
}

// A counter query that asked among many large replies holds its share of the reply budget, taken
// at its turn, while its listings are read: the replies that asked after it take their shares
// before it a few times at most (the large builds at once), however many of them there are, instead
// of every one that comes while it reads; then it builds its reply, and they go on.
TEST_F(CounterQueries, AQueryReadingItsListingsIsPassedAFewTimesAtMost) {
    bootstrapped(true);
    const auto hang_limit = std::chrono::seconds(120);  // a safety net only
    std::string rules;
    for (int i = 0; i < 2000; ++i) {
        rules += fmt::format("pass in proto tcp to port {} keep state\n  [ Evaluations: 3 Packets: 9 Bytes: 90 ]\n", i);
    }
    ASSERT_GE(methods::listing_build_bytes(rules.size()), kLargeReplyMin) << "its build takes a share";
    std::mutex mu;
    std::condition_variable changed;
    bool listings_go = false;
    int listings = 0;
    ON_CALL(*stats, show_filter_rules()).WillByDefault([&] {
        std::unique_lock lk(mu);
        ++listings;
        changed.notify_all();
        changed.wait(lk, [&] { return listings_go; });
        return pf::StatsText(rules);
    });
    ON_CALL(*stats, show_anchor_filter_rules(_)).WillByDefault(Return(""));

    utils::Runtime one{1, 8};
    constexpr int kBefore = 4;  // large replies that ask before the counter query
    constexpr int kLater = 60;  // and after it
    int served = 0;             // the large replies that had their shares
    bool answered = false;
    int others_done = 0;
    // A large reply: its share, at its turn, then built and published at once.
    auto large_reply = [&]() -> asio::awaitable<void> {
        const ReplyTurn turn = next_reply_turn();
        auto reserving = reserve_reply_bytes(kBuildShareMin, turn);
        auto share = co_await std::move(reserving);
        std::lock_guard lk(mu);
        ++served;
    };
    auto send_large = [&] {
        asio::co_spawn(one.executor(), large_reply(), [&](std::exception_ptr) {
            std::lock_guard lk(mu);
            ++others_done;
            changed.notify_all();
        });
    };
    for (int i = 0; i < kBefore; ++i) send_large();
    zelkor::testing::wait_for_queued(one.executor());
    asio::co_spawn(one.executor(),
                   methods::query_counters(
                       state, &DaemonState::fw_stats_reads, "zelkor_edge_daemon::amqp::methods::edge_get_fw_stats",
                       "Getting FW stats", [](pf::StatsSource& s) { return pf::read_fw_listings(s); },
                       [](const pf::CounterListings& l) { return written_reply(pf::parse_fw_stats(l)); }),
                   [&](std::exception_ptr e, MethodResult r) {
                       const bool ok = !e && r;
                       {
                           [[maybe_unused]] auto published = std::move(r);  // and its share given back
                       }
                       std::lock_guard lk(mu);
                       answered = ok;
                       changed.notify_all();
                   });
    {
        std::unique_lock lk(mu);
        ASSERT_TRUE(changed.wait_for(lk, hang_limit, [&] { return listings == 1; }));
    }
    for (int i = 0; i < kLater; ++i) send_large();
    // Until the budget settles while the listings are read: every reply that could take its share
    // has had it and given it back, the others wait (the share the read holds stays).
    const auto deadline = std::chrono::steady_clock::now() + hang_limit;
    for (;;) {
        zelkor::testing::wait_for_queued(one.executor());
        std::lock_guard lk(mu);
        auto& budget = reply_budget();
        if (served + static_cast<int>(budget.waiting()) == kBefore + kLater) break;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    }
    {
        std::lock_guard lk(mu);
        EXPECT_LE(served - kBefore, static_cast<int>(kLargeBuildsAtOnce))
            << "later replies that took their shares while the counter query read its listings";
    }

    std::unique_lock lk(mu);
    listings_go = true;
    changed.notify_all();
    ASSERT_TRUE(changed.wait_for(lk, hang_limit, [&] { return answered && others_done == kBefore + kLater; }));
    EXPECT_EQ(served, kBefore + kLater);
    EXPECT_EQ(reply_budget().held(), 0u);
}

// A listing that grew since the last query of its kind: the query reserved what the last listing
// needed, and tops its share up to what this one needs before it parses it. With the rest of the
// reply budget held elsewhere it waits for the larger share, holding none meanwhile, and answers
// once the budget has room; it never parses the grown listing under the small share.
TEST_F(CounterQueries, AGrownListingIsParsedOnlyUnderAShareThatCoversIt) {
    bootstrapped(true);
    const auto hang_limit = std::chrono::seconds(120);  // a safety net only
    std::string fw_rules;
    std::string nat_rules;
    std::string interfaces = "Name    Mtu Network       Address              Ipkts Ierrs Idrop     Ibytes    Opkts "
                             "Oerrs     Obytes  Coll\n";
    for (int i = 0; i < 10000; ++i) {
        fw_rules +=
            fmt::format("pass in proto tcp to port {} keep state\n  [ Evaluations: 3 Packets: 9 Bytes: 90 ]\n", i);
        nat_rules += fmt::format("nat on em0 inet from 10.{}.{}.0/24 to any -> 198.51.100.7\n"
                                 "  [ Evaluations: 5 Packets: 40 Bytes: 4000 States: 2 ]\n",
                                 i / 256, i % 256);
        interfaces += fmt::format("em{:<5} 1500 <Link#1>      00:0c:29:00:00:01      10     0     0       1000       "
                                  "20     0       2000     0\n",
                                  i);
    }
    ASSERT_GT(fw_rules.size(), kLargeReplyMin);
    ASSERT_GT(nat_rules.size(), kLargeReplyMin);
    ASSERT_GT(interfaces.size(), kLargeReplyMin);
    bool grown = false;
    ON_CALL(*stats, show_filter_rules()).WillByDefault([&] { return pf::StatsText(grown ? fw_rules : ""); });
    ON_CALL(*stats, show_anchor_filter_rules(_)).WillByDefault(Return(""));
    ON_CALL(*stats, show_nat_rules()).WillByDefault([&] { return pf::StatsText(grown ? nat_rules : ""); });
    ON_CALL(*stats, show_anchor_nat_rules(_)).WillByDefault(Return(""));
    const std::string header = interfaces.substr(0, interfaces.find('\n') + 1);
    ON_CALL(*stats, show_interfaces()).WillByDefault([&] { return pf::StatsText(grown ? interfaces : header); });

    for (const char* method : {"edge-get-fw-stats", "edge-get-nat-stats", "edge-get-stats"}) {
        SCOPED_TRACE(method);
        grown = true;
        const std::string whole = outcome(call(method));  // its body, and what it held, gone
        ASSERT_EQ(whole.rfind("ok: ", 0), 0u) << whole;
        grown = false;
        ASSERT_TRUE(call(method)) << "the last listing of its kind was small";

        // Everything but one megabyte held by replies being built elsewhere.
        auto& budget = reply_budget();
        ASSERT_EQ(budget.held(), 0u);
        auto elsewhere = budget.try_take(kReplyBuildBudget - (1u << 20));
        ASSERT_TRUE(elsewhere);
        grown = true;

        utils::Runtime one{1, 8};
        std::mutex mu;
        std::condition_variable changed;
        std::optional<MethodResult> answer;
        JsonRpcRequest request;
        request.jsonrpc = "2.0";
        request.method = method;
        asio::co_spawn(one.executor(), route_request(state, std::move(request)),
                       [&](std::exception_ptr e, MethodResult r) {
                           std::lock_guard lk(mu);
                           answer = e ? tl::unexpected(RpcError::internal("exception")) : std::move(r);
                           changed.notify_all();
                       });
        const auto deadline = std::chrono::steady_clock::now() + hang_limit;
        while (budget.waiting() == 0 && std::chrono::steady_clock::now() < deadline) {
            std::unique_lock lk(mu);
            if (answer) break;
            changed.wait_for(lk, std::chrono::milliseconds(10));
        }
        {
            std::lock_guard lk(mu);
            EXPECT_FALSE(answer) << "answered with its records built under the small share";
        }
        EXPECT_EQ(budget.waiting(), 1u);
        EXPECT_EQ(budget.held(), kReplyBuildBudget - (1u << 20)) << "it holds no share while it waits";

        elsewhere->release();
        std::unique_lock lk(mu);
        ASSERT_TRUE(changed.wait_for(lk, hang_limit, [&] { return answer.has_value(); }));
        ASSERT_TRUE(*answer) << display_rpc_error(answer->error());
        EXPECT_EQ(outcome(*answer), whole);
    }
}

}  // namespace
}  // namespace zelkor::amqp::fixtures
