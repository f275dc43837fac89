#include "amqp/methods/streamed_reply.hpp"
#include "netstat/interfaces.hpp"
#include "pf/stats_source.hpp"

namespace zelkor::amqp::methods {
namespace {

constexpr std::string_view kStatsTarget = "zelkor_edge_daemon::amqp::methods::edge_get_stats";

// The listing's size cannot be told before netstat has run: the last reply's stands for it.
ReplySizeMemo g_interface_reply_size;

// {"interfaces":...}
constexpr std::size_t kStatsReplyAround = 15;

}  // namespace

asio::awaitable<MethodResult> edge_get_stats(std::shared_ptr<DaemonState> state, JsonRpcRequest) {
    log::info(kStatsTarget, "Getting interface stats");
    auto measure = [source = state->services().stats_source]()
        -> asio::awaitable<tl::expected<Measured<netstat::InterfaceTable>, RpcError>> {
        // Read as netstat prints it: what is kept is the table the reply needs, not the listing.
        auto read = [source]() -> tl::expected<netstat::InterfaceTable, RpcError> {
            netstat::InterfaceTableReader reader;
            auto listed = source->read_interfaces(reader.sink());
            if (!listed) return tl::unexpected(RpcError::internal(pf::listing_error(listed.error()).message));
            reader.finish();
            if (auto table = reader.check(pf::interfaces_command()); !table) {
                return tl::unexpected(RpcError::internal(std::move(table.error().message)));
            }
            return std::move(reader).table();
        };
        auto reading = run_job(std::move(read));
        auto table = co_await std::move(reading);
        if (!table) co_return tl::unexpected(std::move(table.error()));
        if (!*table) co_return tl::unexpected(std::move(table->error()));
        // Written under a share that covers the table and its text (laid out at its size at once),
        // however many interfaces there are since the last.
        const std::size_t needed = (*table)->bytes() + kStatsReplyAround + (*table)->reply_bytes();
        g_interface_reply_size.note_build(needed);
        co_return Measured<netstat::InterfaceTable>{.input = std::move(**table),
                                                    .needed = needed,
                                                    .once = nullptr,
                                                    .read_share = nullptr,
                                                    .build_turn = kNewReplyTurn};
    };
    auto build = [](netstat::InterfaceTable table) -> ReplyBody {
        return write_streamed(
            [&](json::StreamWriter& w) {
                w.reserve(kStatsReplyAround + table.reply_bytes());
                w.begin_object();
                w.key("interfaces");
                netstat::write_interface_counters(w, table);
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
