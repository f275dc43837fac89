#include "amqp/lb_params.hpp"

#include "amqp/router.hpp"

namespace zelkor::amqp {

tl::expected<lb::DeployLbParams, RpcError> parse_deploy_lb_params(const JsonRpcRequest& request) {
    return parse_params(request, "deploy LB params", lb::deserialize_deploy_lb_params);
}

RpcError lb_error_to_rpc_error(lb::LbError err) {
    switch (err.kind) {
        case lb::LbError::Kind::HaproxyNotAvailable: return RpcError::haproxy_not_available();
        case lb::LbError::Kind::InvalidInput: return RpcError::invalid_params(std::move(err.text));
        case lb::LbError::Kind::Pf:
            if (err.pf) return RpcError::from_pf_error(std::move(*err.pf));
            break;
        case lb::LbError::Kind::Other: break;
    }
    return RpcError::from_error(Error(std::move(err.text)));
}

}  // namespace zelkor::amqp
