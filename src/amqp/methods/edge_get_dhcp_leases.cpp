#include <sys/stat.h>

#include "amqp/methods/streamed_reply.hpp"
#include "amqp/service_errors.hpp"
#include "dhcp/leases.hpp"
#include "dhcp/paths.hpp"

namespace zelkor::amqp::methods {

namespace {

// What reading the leases and writing their reply holds at its peak, per byte of the lease file:
// the file's text, then the lease records and the reply's text, each smaller than the file (a lease
// takes a block of some 200 bytes there, and older blocks of the same address).
constexpr std::size_t kBuildBytesPerLeaseFileByte = 2;

std::size_t lease_reply_estimate(const std::string& lease_file) {
    struct stat st {};
    if (::stat(lease_file.c_str(), &st) != 0 || st.st_size <= 0) return 0;
    return static_cast<std::size_t>(st.st_size) * kBuildBytesPerLeaseFileByte;
}

}  // namespace

asio::awaitable<MethodResult> edge_get_dhcp_leases(std::shared_ptr<DaemonState> state, JsonRpcRequest) {
    static constexpr std::string_view kTarget = "zelkor_edge_daemon::amqp::methods::edge_get_dhcp_leases";
    log::info(kTarget, "Getting DHCP leases");
    config::DhcpSettings settings = state->services().dhcp_settings;
    auto reserving = reserve_reply_bytes(lease_reply_estimate(settings.lease_file));
    std::shared_ptr<void> share = co_await std::move(reserving);
    auto query = [settings = std::move(settings), program = state->services().dhcp_paths.program]() -> MethodResult {
        auto leases = dhcp::read_dhcp_leases(settings, program);
        if (!leases) return tl::unexpected(dhcp_error_to_rpc_error(std::move(leases.error())));
        log::info(kTarget, "Collected {} leases from {}", leases->size(), settings.lease_file);
        return write_streamed([&](json::StreamWriter& w) { dhcp::write_dhcp_leases(w, *leases); },
                              ReplyBody::FirstArray{"leases", leases->size()});
    };
    auto job = run_job(std::move(query));
    auto body = co_await std::move(job);
    if (!body) co_return tl::unexpected(std::move(body.error()));
    if (*body) (*body)->keep(std::move(share));
    co_return std::move(*body);
}

}  // namespace zelkor::amqp::methods
