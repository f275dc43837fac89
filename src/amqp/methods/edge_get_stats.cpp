#include "amqp/methods/methods.hpp"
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

}  // namespace

asio::awaitable<MethodResult> edge_get_stats(std::shared_ptr<DaemonState> state, JsonRpcRequest) {
    log::info(kTarget, "Getting interface stats");
    auto collect = [source = state->services().stats_source] { return collect_interface_counters(*source); };
    auto job = run_job(std::move(collect));
    auto counters = co_await std::move(job);
    if (!counters) co_return tl::unexpected(std::move(counters.error()));
    if (!*counters) co_return tl::unexpected(RpcError::internal(std::move(counters->error())));
    nlohmann::json body = nlohmann::json::object();
    body["interfaces"] = netstat::to_json(**counters);
    co_return body;
}

}  // namespace zelkor::amqp::methods
