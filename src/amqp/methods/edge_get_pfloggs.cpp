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
    using Snapshot = std::shared_ptr<pflogger::PflogSnapshot>;
    // A connection of its own, never the capture thread's, opened once the share is taken: its read
    // snapshot keeps the log from checkpointing while capture writes, so it is never held while a
    // share is waited for. The rows are measured first and fetched from the same snapshot once the
    // share covers them; rows that outgrew the share give the snapshot back, and are measured again
    // under the larger one.
    auto measure = [db_file = std::move(db_file), p = *params,
                    rows]() -> asio::awaitable<tl::expected<Measured<Snapshot>, RpcError>> {
        auto open = [db_file, p]() -> tl::expected<Snapshot, RpcError> {
            auto snapshot = pflogger::PflogSnapshot::open(db_file, p.limit, p.ts_start, p.ts_finish);
            if (!snapshot) return tl::unexpected(RpcError::internal(std::move(snapshot.error().message)));
            return Snapshot(std::move(*snapshot));
        };
        auto opening = run_job(std::move(open));
        auto opened = co_await std::move(opening);
        if (!opened) co_return tl::unexpected(std::move(opened.error()));
        if (!*opened) co_return tl::unexpected(std::move(opened->error()));
        Snapshot snapshot = std::move(**opened);
        const std::size_t needed = pflogger::pflog_build_bytes(snapshot->size());
        if (snapshot->size().rows > 0) g_pflog_reply_size.note_build(needed, rows);
        co_return Measured<Snapshot>{.input = std::move(snapshot),
                                     .needed = needed,
                                     .once = nullptr,
                                     .read_share = nullptr,
                                     .build_turn = kNewReplyTurn};
    };
    auto fetch = [](Snapshot snapshot) -> MethodResult {
        auto fetched = snapshot->fetch();
        if (!fetched) return tl::unexpected(RpcError::internal(std::move(fetched.error().message)));
        return write_streamed([&](json::StreamWriter& w) { pflogger::write_pcap_base64(w, *fetched); }, std::nullopt);
    };
    const ReplyTurn turn = next_reply_turn();
    auto building = build_measured_reply(turn, reserve_reply_bytes(g_pflog_reply_size.estimate(rows), turn),
                                         std::move(measure), std::move(fetch), WhileShareGrows::measure_again);
    co_return co_await std::move(building);
}

}  // namespace zelkor::amqp::methods
