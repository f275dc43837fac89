#pragma once
// The params of "edge-deploy-lb" as the method handler takes them; its reply to a failed deploy
// is lb_error_to_rpc_error's.

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "amqp/rpc.hpp"
#include "amqp/service_errors.hpp"
#include "lb/model/records.hpp"

namespace zelkor::amqp {

// "Missing params" without params; "Invalid deploy LB params: {}" with the reading error.
tl::expected<lb::DeployLbParams, RpcError> parse_deploy_lb_params(const JsonRpcRequest& request);
// The same as the handler reads them (read_request_params).
boost::asio::awaitable<tl::expected<lb::DeployLbParams, RpcError>> read_deploy_lb_params(JsonRpcRequest& request);

}  // namespace zelkor::amqp
