/*
 * Turns a request's params into lb::DeployLbParams: parse_params reads them at once, and
 * read_deploy_lb_params hands the same parse to read_request_params to be awaited.
 */
#include "amqp/lb_params.hpp"

#include "amqp/router.hpp"

namespace zelkor::amqp {

tl::expected<lb::DeployLbParams, RpcError> parse_deploy_lb_params(const JsonRpcRequest& request) {
    return parse_params(request, "deploy LB params", [](const auto& v) { return lb::deserialize_deploy_lb_params(v); });
}

// The lambda lets read_request_params run the synchronous parse on whichever request it passes in.
boost::asio::awaitable<tl::expected<lb::DeployLbParams, RpcError>> read_deploy_lb_params(JsonRpcRequest& request) {
    return read_request_params(request, [](const JsonRpcRequest& r) { return parse_deploy_lb_params(r); });
}

}  // namespace zelkor::amqp
