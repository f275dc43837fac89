#include "amqp/methods/counters_query.hpp"

namespace zelkor::amqp::methods {

asio::awaitable<MethodResult> edge_get_nat_stats(std::shared_ptr<DaemonState> state, JsonRpcRequest) {
    auto query = query_counters(std::move(state), &DaemonState::nat_stats_reads,
                                "zelkor_edge_daemon::amqp::methods::edge_get_nat_stats", "Getting NAT stats",
                                [](pf::StatsSource& s) { return pf::read_nat_listings(s); },
                                [](const pf::CounterListings& l) { return pf::parse_nat_stats(l); },
                                [](json::StreamWriter& w, const pf::NatStats& s) { pf::write_nat_stats(w, s); });
    co_return co_await std::move(query);
}

}  // namespace zelkor::amqp::methods
