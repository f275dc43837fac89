/*
 * Answers the NAT counters query through query_counters. It passes the nat_stats_reads member, a
 * reader for the NAT listings and a builder that frames their text as {"rules":...}.
 */
#include "amqp/methods/counters_query.hpp"

namespace zelkor::amqp::methods {

asio::awaitable<MethodResult> edge_get_nat_stats(std::shared_ptr<DaemonState> state, JsonRpcRequest) {
    auto query = query_counters(std::move(state), &DaemonState::nat_stats_reads,
                                "zelkor_edge_daemon::amqp::methods::edge_get_nat_stats", "Getting NAT stats",
                                [](pf::StatsSource& s) { return pf::read_nat_listings(s); },
                                // The members kept of the listings, published where they stand.
                                [](const pf::CounterListings& l) {
                                    // The text comes back in pieces framed by the prefix and
                                    // suffix given here, and no first array is named for the
                                    // reply.
                                    return ReplyBody::in_pieces(pf::nat_stats_text(l, R"({"rules":)", "}"),
                                                                std::nullopt);
                                });
    co_return co_await std::move(query);
}

}  // namespace zelkor::amqp::methods
