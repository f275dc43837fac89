/*
 * Declares the handler signature every method shares, the handlers themselves, the status body
 * builder and a helper turning a pf apply into a deploy step's outcome. Each handler takes shared
 * ownership of the daemon state, so the state stays alive across the coroutine's awaits, and
 * receives its request by value.
 */
#pragma once
// One handler per JSON-RPC method; each runs after the router's gate with the request whole.

#include <memory>

#include "amqp/deploy.hpp"
#include "amqp/rpc.hpp"
#include "amqp/state.hpp"
#include "pf/pfctl.hpp"

namespace zelkor::amqp::methods {

using Handler = asio::awaitable<MethodResult> (*)(std::shared_ptr<DaemonState>, JsonRpcRequest);

// Every handler matches Handler exactly, so each can be stored as a plain function pointer without
// a wrapper.
asio::awaitable<MethodResult> edge_bootstrap(std::shared_ptr<DaemonState> state, JsonRpcRequest request);
asio::awaitable<MethodResult> edge_deploy_rules(std::shared_ptr<DaemonState> state, JsonRpcRequest request);
asio::awaitable<MethodResult> edge_deploy_policy(std::shared_ptr<DaemonState> state, JsonRpcRequest request);
asio::awaitable<MethodResult> edge_deploy_nat(std::shared_ptr<DaemonState> state, JsonRpcRequest request);
asio::awaitable<MethodResult> edge_deploy_floating_ips(std::shared_ptr<DaemonState> state, JsonRpcRequest request);
asio::awaitable<MethodResult> edge_deploy_waf(std::shared_ptr<DaemonState> state, JsonRpcRequest request);
asio::awaitable<MethodResult> edge_deploy_lb(std::shared_ptr<DaemonState> state, JsonRpcRequest request);
// The query handlers follow; those with large replies build them through streamed_reply.hpp under
// a share of the reply budget.
asio::awaitable<MethodResult> edge_get_fw_stats(std::shared_ptr<DaemonState> state, JsonRpcRequest request);
asio::awaitable<MethodResult> edge_get_nat_stats(std::shared_ptr<DaemonState> state, JsonRpcRequest request);
// edge_get_status only wraps build_status, declared below so the status body can also be built
// outside a coroutine.
asio::awaitable<MethodResult> edge_get_status(std::shared_ptr<DaemonState> state, JsonRpcRequest request);
// edge_get_pfloggs fails with an internal error when the packet logger is not initialized.
asio::awaitable<MethodResult> edge_get_pfloggs(std::shared_ptr<DaemonState> state, JsonRpcRequest request);
asio::awaitable<MethodResult> edge_deploy_dns(std::shared_ptr<DaemonState> state, JsonRpcRequest request);
asio::awaitable<MethodResult> edge_deploy_dhcp(std::shared_ptr<DaemonState> state, JsonRpcRequest request);
asio::awaitable<MethodResult> edge_get_dns_status(std::shared_ptr<DaemonState> state, JsonRpcRequest request);
asio::awaitable<MethodResult> edge_get_dhcp_leases(std::shared_ptr<DaemonState> state, JsonRpcRequest request);
asio::awaitable<MethodResult> edge_deploy_static_routes(std::shared_ptr<DaemonState> state, JsonRpcRequest request);
asio::awaitable<MethodResult> edge_get_stats(std::shared_ptr<DaemonState> state, JsonRpcRequest request);
asio::awaitable<MethodResult> edge_deploy_ha(std::shared_ptr<DaemonState> state, JsonRpcRequest request);
asio::awaitable<MethodResult> edge_get_ha_status(std::shared_ptr<DaemonState> state, JsonRpcRequest request);
// Both load-balancer queries begin with start_lb_query, which takes the reply share before copying
// the desired configuration.
asio::awaitable<MethodResult> edge_get_lb_status(std::shared_ptr<DaemonState> state, JsonRpcRequest request);
asio::awaitable<MethodResult> edge_get_lb_stats(std::shared_ptr<DaemonState> state, JsonRpcRequest request);

// The status body: {"consolidated", "schema", "services"}.
nlohmann::json build_status(const DaemonState& state);

// A pf apply as the outcome of a deploy step.
inline ApplyResult pf_applied(pf::PfStatus status) { return applied(std::move(status), RpcError::from_pf_error); }

}  // namespace zelkor::amqp::methods
