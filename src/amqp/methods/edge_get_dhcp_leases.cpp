#include <sys/stat.h>

#include <algorithm>
#include <limits>

#include "amqp/methods/streamed_reply.hpp"
#include "amqp/service_errors.hpp"
#include "dhcp/lease_reply.hpp"
#include "dhcp/paths.hpp"

namespace zelkor::amqp::methods {

namespace {

// What reading the leases and writing their reply held at its peak, per byte of the lease file, as
// the last query served measured it: it tells the lease objects kept (one per address) and the
// reply's text apart from the older blocks and the statements the reply leaves out. A refused
// query holds far less per byte (it stops at the limit) and teaches it nothing: the next file
// may be served.
ReplySizeMemo g_lease_build_bytes;

// Before the first query: twice the file, which holds for a file of one block per address.
constexpr std::size_t kFirstBuildBytesPerFileByte = 2;

// What a query holds at most whatever the file: a reply within `limit` takes its objects, their
// addresses and then its text, about three times its size; a refused one stops at the limit.
std::size_t lease_build_bound(std::size_t limit) {
    const std::size_t most = std::numeric_limits<std::size_t>::max();
    return limit > (most - dhcp::LeaseFile::buffer_bytes()) / 3 ? most : 3 * limit + dhcp::LeaseFile::buffer_bytes();
}

std::size_t lease_reply_estimate(const std::string& lease_file, std::size_t limit) {
    struct stat st {};
    if (::stat(lease_file.c_str(), &st) != 0 || st.st_size <= 0) return 0;
    const auto file_bytes = static_cast<std::size_t>(st.st_size);
    return std::min(g_lease_build_bytes.estimate(file_bytes, file_bytes * kFirstBuildBytesPerFileByte),
                    lease_build_bound(limit));
}

std::size_t reply_limit() {
    return static_cast<std::size_t>(
        std::min<std::uint64_t>(current_max_reply_bytes(), std::numeric_limits<std::size_t>::max()));
}

}  // namespace

// The queries that come while the lease file is read share that read and its reply: the file is
// only appended to, and read up to its size when opened, so the first query's read is every
// later one's as far as it had been written when they came, and 64 queries in flight cost one
// read, not 64. The reply is built once, at the turn of the query that builds it, and every query
// publishes that one text, counted once until the last of them has (build_reply_once).
asio::awaitable<MethodResult> edge_get_dhcp_leases(std::shared_ptr<DaemonState> state, JsonRpcRequest) {
    static constexpr std::string_view kTarget = "zelkor_edge_daemon::amqp::methods::edge_get_dhcp_leases";
    log::info(kTarget, "Getting DHCP leases");
    config::DhcpSettings settings = state->services().dhcp_settings;
    const std::string lease_file = settings.lease_file;
    const ReplyTurn turn = next_reply_turn();
    const std::size_t estimate = lease_reply_estimate(settings.lease_file, reply_limit());
    auto build = [program = state->services().dhcp_paths.program](config::DhcpSettings settings) -> MethodResult {
        const std::size_t limit = reply_limit();
        auto reply = dhcp::read_dhcp_lease_reply(settings, limit, program);
        if (!reply) return tl::unexpected(dhcp_error_to_rpc_error(std::move(reply.error())));
        if (reply->file_bytes > 0 && reply->size <= limit) {
            g_lease_build_bytes.note_build(reply->peak_bytes, reply->file_bytes);
        }
        ReplyBody body = ReplyBody::streamed(std::move(reply->text), reply->size,
                                             ReplyBody::FirstArray{"leases", reply->count, reply->at_least});
        if (reply->at_least) body.mark_size_at_least();
        return body;
    };
    Measured<config::DhcpSettings> measured{.input = std::move(settings),
                                            .needed = estimate,
                                            .once = state->lease_reads.join(),
                                            .read_share = nullptr,
                                            .build_turn = turn};
    auto building = build_reply_once(std::move(measured), std::move(build));
    auto body = co_await std::move(building);
    if (body && body->first_array()) {
        const auto& leases = *body->first_array();
        if (leases.at_least) {
            log::info(kTarget, "Collected at least {} leases from {}", leases.count, lease_file);
        } else {
            log::info(kTarget, "Collected {} leases from {}", leases.count, lease_file);
        }
    }
    co_return body;
}

}  // namespace zelkor::amqp::methods
