#include <functional>

#include "amqp/methods/counters_query.hpp"

namespace zelkor::amqp::methods {

asio::awaitable<MethodResult> edge_get_nat_stats(std::shared_ptr<DaemonState> state, JsonRpcRequest) {
    auto query = query_counters(std::move(state), &DaemonState::nat_stats_reads,
                                "zelkor_edge_daemon::amqp::methods::edge_get_nat_stats", "Getting NAT stats",
                                [](pf::StatsSource& s) { return pf::read_nat_listings(s); },
                                // Written straight from the listings: no record of copied rule texts.
                                [](const pf::CounterListings& l) { return std::cref(l); },
                                [](json::StreamWriter& w, std::reference_wrapper<const pf::CounterListings> l) {
                                    // Laid out at once, with room for the object's end.
                                    w.reserve(pf::nat_stats_bytes_max(l.get()) + 1);
                                    pf::write_nat_stats(w, l.get());
                                });
    co_return co_await std::move(query);
}

}  // namespace zelkor::amqp::methods
