#include "amqp/methods/streamed_reply.hpp"
#include "netstat/interfaces.hpp"
#include "pf/stats_source.hpp"

namespace zelkor::amqp::methods {
namespace {

constexpr std::string_view kStatsTarget = "zelkor_edge_daemon::amqp::methods::edge_get_stats";

// The listing's size cannot be told before netstat has run: the last reply's stands for it.
ReplySizeMemo g_interface_reply_size;

}  // namespace

asio::awaitable<MethodResult> edge_get_stats(std::shared_ptr<DaemonState> state, JsonRpcRequest) {
    log::info(kStatsTarget, "Getting interface stats");
    auto measure = [source = state->services().stats_source]()
        -> asio::awaitable<tl::expected<Measured<std::string>, RpcError>> {
        auto read = [source]() -> tl::expected<std::string, RpcError> {
            auto listing = source->show_interfaces();
            if (!listing) return tl::unexpected(RpcError::internal(pf::listing_error(listing.error()).message));
            if (auto table = netstat::check_interface_table(*listing, pf::interfaces_command()); !table) {
                return tl::unexpected(RpcError::internal(std::move(table.error().message)));
            }
            return std::move(*listing);
        };
        auto reading = run_job(std::move(read));
        auto listing = co_await std::move(reading);
        if (!listing) co_return tl::unexpected(std::move(listing.error()));
        if (!*listing) co_return tl::unexpected(std::move(listing->error()));
        // Parsed under a share that covers what this listing needs, however it grew since the last.
        const std::size_t needed = listing_build_bytes((*listing)->size());
        g_interface_reply_size.note_build(needed);
        co_return Measured<std::string>{.input = std::move(**listing),
                                        .needed = needed,
                                        .once = nullptr,
                                        .read_share = nullptr,
                                        .build_turn = kNewReplyTurn};
    };
    auto build = [](std::string text) -> ReplyBody {
        auto counters = netstat::parse_netstat_interfaces(text);
        return write_streamed(
            [&](json::StreamWriter& w) {
                w.begin_object();
                w.key("interfaces");
                netstat::write_interface_counters(w, counters);
                w.end_object();
            },
            std::nullopt);
    };
    const ReplyTurn turn = next_reply_turn();
    auto building = build_measured_reply(turn, reserve_reply_bytes(g_interface_reply_size.estimate(), turn),
                                         std::move(measure), std::move(build));
    co_return co_await std::move(building);
}

}  // namespace zelkor::amqp::methods
