#pragma once
// The shape both pf counter queries share: deploy_lock held shared until the listings have been
// read, so the counters never mix two rule sets, and the reply {"rules": ...}, written straight
// into its text. The queries of one kind waiting at the same time share one read of the listings
// (SharedReads): a deploy beside a stream of them waits for at most two reads, not one per query in
// flight. A query takes no share of the reply budget before it has its listings and the lock is
// given back: a query waiting for a long deploy holds nothing that other large replies wait for.
// Then the queries of one read build one reply between them, under a share of what the listings
// need (pf::counter_build_bytes), and each keeps a copy of its text until its reply has left.

#include <memory>
#include <string_view>
#include <utility>

#include "amqp/methods/streamed_reply.hpp"
#include "pf/counters.hpp"

namespace zelkor::amqp::methods {

using CounterReads = SharedReads<CounterRead>;

template <class ReadListings, class Parse, class Write>
asio::awaitable<MethodResult> query_counters(std::shared_ptr<DaemonState> state, CounterReads DaemonState::*reads,
                                             std::string_view target, std::string_view start_text,
                                             ReadListings read_listings, Parse parse, Write write_stats) {
    log::info(target, "{}", start_text);
    using Listings = std::shared_ptr<const CounterReads::Outcome>;
    auto measure = [state, reads, read_listings]() -> asio::awaitable<tl::expected<Measured<Listings>, RpcError>> {
        auto guard_acquired = co_await state->deploy_lock.read();
        std::shared_ptr<void> guard = share_guard(state, std::move(guard_acquired));
        auto read = [source = state->services().stats_source, read_listings]() -> CounterReads::Outcome {
            auto listings = read_listings(*source);
            if (!listings) return tl::unexpected(RpcError::internal(std::move(listings.error().message)));
            return CounterRead{.listings = std::move(*listings)};
        };
        auto joining = ((*state).*reads).join(std::move(read), std::move(guard));
        Listings listings = co_await std::move(joining);
        if (!*listings) co_return tl::unexpected(listings->error());
        // Parsed under a share that covers what these listings need, however they grew since the last.
        const std::size_t needed = pf::counter_build_bytes((*listings)->listings.bytes());
        auto once = (*listings)->reply;
        co_return Measured<Listings>{std::move(listings), needed, std::move(once)};
    };
    auto build = [parse, write_stats](Listings listings) -> ReplyBody {
        auto stats = parse((*listings)->listings);
        return write_streamed(
            [&](json::StreamWriter& w) {
                w.begin_object();
                w.key("rules");
                write_stats(w, stats);
                w.end_object();
            },
            std::nullopt);
    };
    // Nothing reserved before the listings are read (their size is known only then).
    auto building = build_measured_reply(reserve_reply_bytes(0), std::move(measure), std::move(build));
    co_return co_await std::move(building);
}

}  // namespace zelkor::amqp::methods
