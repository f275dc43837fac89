#include "amqp/methods/streamed_reply.hpp"
#include "netstat/interfaces.hpp"
#include "pf/stats_source.hpp"

namespace zelkor::amqp::methods {
namespace {

constexpr std::string_view kTarget = "zelkor_edge_daemon::amqp::methods::edge_get_stats";

tl::expected<netstat::InterfaceCounterMap, std::string> collect_interface_counters(pf::StatsSource& source) {
    auto listing = source.show_interfaces();
    if (!listing) return tl::unexpected(utils::display_command_error(listing.error()));
    return netstat::parse_netstat_interfaces(*listing);
}

// The listing's size cannot be told before netstat has run: the last reply's stands for it.
ReplySizeMemo g_interface_reply_size;

}  // namespace

asio::awaitable<MethodResult> edge_get_stats(std::shared_ptr<DaemonState> state, JsonRpcRequest) {
    log::info(kTarget, "Getting interface stats");
    auto reserving = reserve_reply_bytes(g_interface_reply_size.estimate());
    auto share = co_await std::move(reserving);
    auto collect = [source = state->services().stats_source]() -> MethodResult {
        auto counters = collect_interface_counters(*source);
        if (!counters) return tl::unexpected(RpcError::internal(std::move(counters.error())));
        ReplyBody body = write_streamed(
            [&](json::StreamWriter& w) {
                w.begin_object();
                w.key("interfaces");
                netstat::write_interface_counters(w, *counters);
                w.end_object();
            },
            std::nullopt);
        g_interface_reply_size.note(body.size());
        return body;
    };
    auto job = run_job(std::move(collect));
    auto body = co_await std::move(job);
    if (!body) co_return tl::unexpected(std::move(body.error()));
    if (*body) keep_reply_share(**body, std::move(share));
    co_return std::move(*body);
}

}  // namespace zelkor::amqp::methods
