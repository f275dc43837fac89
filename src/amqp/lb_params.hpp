#pragma once
// The params of "edge-deploy-lb" as the method handler takes them, and its reply to a failed deploy.

#include <tl/expected.hpp>

#include "amqp/rpc.hpp"
#include "lb/error.hpp"
#include "lb/model/records.hpp"

namespace zelkor::amqp {

// "Missing params" without params; "Invalid deploy LB params: {}" with the reading error.
tl::expected<lb::DeployLbParams, RpcError> parse_deploy_lb_params(const JsonRpcRequest& request);

// The load balancer's error with the same text: HaproxyNotAvailable (-103), InvalidParams for a
// refused configuration, Pf for the eviction's pf error, Other for any other step (all -1).
RpcError lb_error_to_rpc_error(lb::LbError err);

}  // namespace zelkor::amqp
