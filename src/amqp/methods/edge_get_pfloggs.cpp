#include <variant>

#include "amqp/methods/methods.hpp"
#include "amqp/router.hpp"
#include "pflogger/export.hpp"
#include "pflogger/params.hpp"

namespace zelkor::amqp::methods {

namespace {
constexpr std::string_view kTarget = "zelkor_edge_daemon::amqp::methods::edge_get_pfloggs";
}

asio::awaitable<MethodResult> edge_get_pfloggs(std::shared_ptr<DaemonState> state, JsonRpcRequest request) {
    auto params = parse_params(request, "get-pfloggs params", pflogger::read_get_pflogs_params);
    if (!params) co_return tl::unexpected(std::move(params.error()));
    log::info(kTarget, "Getting pflogs");

    const auto* logger = std::get_if<std::shared_ptr<PacketLogger>>(&state->packet_logger());
    if (logger == nullptr) co_return tl::unexpected(RpcError::internal("PfLogger is not initialized"));

    // A connection of its own, never the capture thread's.
    auto fetch = [db_file = (*logger)->db_file(), p = *params] {
        return pflogger::fetch_pflog_pcap(db_file, p.limit, p.ts_start, p.ts_finish);
    };
    auto job = run_job(std::move(fetch));
    auto fetched = co_await std::move(job);
    if (!fetched) co_return tl::unexpected(std::move(fetched.error()));
    if (!*fetched) co_return tl::unexpected(RpcError::internal(std::move(fetched->error().message)));
    co_return nlohmann::json(std::move(**fetched));
}

}  // namespace zelkor::amqp::methods
