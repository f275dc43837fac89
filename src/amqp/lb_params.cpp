#include "amqp/lb_params.hpp"

#include "amqp/router.hpp"

namespace zelkor::amqp {

tl::expected<lb::DeployLbParams, RpcError> parse_deploy_lb_params(const JsonRpcRequest& request) {
    return parse_params(request, "deploy LB params", [](const auto& v) { return lb::deserialize_deploy_lb_params(v); });
}

tl::expected<lb::DeployLbParams, RpcError> parse_deploy_lb_params(JsonRpcRequest& request) {
    return parse_params(request, "deploy LB params", [](const auto& v) { return lb::deserialize_deploy_lb_params(v); });
}

}  // namespace zelkor::amqp
