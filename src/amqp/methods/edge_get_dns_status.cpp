/*
 * Answers the DNS forwarder status query by reading the status on the job pool with a copy of the
 * DNS settings, then returning it as JSON.
 */
#include "amqp/methods/methods.hpp"
#include "amqp/service_errors.hpp"
#include "dns/status.hpp"

namespace zelkor::amqp::methods {

asio::awaitable<MethodResult> edge_get_dns_status(std::shared_ptr<DaemonState> state, JsonRpcRequest) {
    log::info("zelkor_edge_daemon::amqp::methods::edge_get_dns_status", "Getting DNS forwarder status");
    auto query = [settings = state->services().dns_settings] {
        return dns::get_dns_status(settings).map_error(dns_error_to_rpc_error);
    };
    auto job = run_job(std::move(query));
    auto status = co_await std::move(job);
    // Two failures are checked in turn: the outer one is the job's own, the inner one the status
    // read's, already mapped to an RPC error in the lambda.
    if (!status) co_return tl::unexpected(std::move(status.error()));
    if (!*status) co_return tl::unexpected(std::move(status->error()));
    co_return dns::dns_status_json(**status);
}

}  // namespace zelkor::amqp::methods
