#include <variant>

#include "amqp/methods/streamed_reply.hpp"
#include "amqp/router.hpp"
#include "pflogger/db.hpp"
#include "pflogger/export.hpp"
#include "pflogger/params.hpp"

namespace zelkor::amqp::methods {

namespace {
constexpr std::string_view kPfloggsTarget = "zelkor_edge_daemon::amqp::methods::edge_get_pfloggs";

// The reply's size per row asked for, as the last reply gave it.
ReplySizeMemo g_pflog_reply_size;

// The rows a query may give at most, as query_packets bounds them.
std::size_t rows_asked(std::uint64_t limit) {
    const auto wanted = static_cast<std::int64_t>(limit);
    return static_cast<std::size_t>(wanted >= 1 && wanted <= pflogger::kMaxQueryRows ? wanted : pflogger::kMaxQueryRows);
}
}  // namespace

asio::awaitable<MethodResult> edge_get_pfloggs(std::shared_ptr<DaemonState> state, JsonRpcRequest request) {
    auto reading =
        read_params(request, "get-pfloggs params", [](const auto& v) { return pflogger::read_get_pflogs_params(v); });
    auto params = co_await std::move(reading);
    if (!params) co_return tl::unexpected(std::move(params.error()));
    log::info(kPfloggsTarget, "Getting pflogs");

    const auto* logger = std::get_if<std::shared_ptr<PacketLogger>>(&state->packet_logger());
    if (logger == nullptr) co_return tl::unexpected(RpcError::internal("PfLogger is not initialized"));
    std::string db_file = (*logger)->db_file();

    const std::size_t rows = rows_asked(params->limit);
    auto reserving = reserve_reply_bytes(g_pflog_reply_size.estimate(rows));
    auto share = co_await std::move(reserving);
    // A connection of its own, never the capture thread's. The rows are measured first and fetched
    // from the same snapshot once the share covers them, however the log changed since the last.
    auto measure = [db_file = std::move(db_file),
                    p = *params]() -> tl::expected<std::shared_ptr<pflogger::PflogSnapshot>, RpcError> {
        auto snapshot = pflogger::PflogSnapshot::open(db_file, p.limit, p.ts_start, p.ts_finish);
        if (!snapshot) return tl::unexpected(RpcError::internal(std::move(snapshot.error().message)));
        return std::shared_ptr<pflogger::PflogSnapshot>(std::move(*snapshot));
    };
    auto measuring = run_job(std::move(measure));
    auto measured = co_await std::move(measuring);
    if (!measured) co_return tl::unexpected(std::move(measured.error()));
    if (!*measured) co_return tl::unexpected(std::move(measured->error()));
    std::shared_ptr<pflogger::PflogSnapshot> snapshot = std::move(**measured);

    const std::size_t needed = pflogger::pflog_build_bytes(snapshot->size());
    if (snapshot->size().rows > 0) g_pflog_reply_size.note_build(needed, rows);
    auto topping_up = top_up_reply_share(std::move(share), needed);
    share = co_await std::move(topping_up);
    auto fetch = [snapshot]() -> MethodResult {
        auto fetched = snapshot->fetch();
        if (!fetched) return tl::unexpected(RpcError::internal(std::move(fetched.error().message)));
        return write_streamed([&](json::StreamWriter& w) { pflogger::write_pcap_base64(w, *fetched); }, std::nullopt);
    };
    auto job = run_job(std::move(fetch));
    snapshot.reset();
    auto body = co_await std::move(job);
    if (!body) co_return tl::unexpected(std::move(body.error()));
    if (*body) keep_reply_share(**body, std::move(share));
    co_return std::move(*body);
}

}  // namespace zelkor::amqp::methods
