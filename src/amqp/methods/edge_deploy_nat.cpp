#include <fmt/format.h>

#include "amqp/methods/methods.hpp"
#include "amqp/router.hpp"
#include "pf/deploy.hpp"
#include "pf/validate.hpp"

namespace zelkor::amqp::methods {

asio::awaitable<MethodResult> edge_deploy_nat(std::shared_ptr<DaemonState> state, JsonRpcRequest request) {
    auto data = parse_params(request, "NAT data", pf::deserialize_nat_data);
    if (!data) co_return tl::unexpected(std::move(data.error()));

    DeploySpec spec;
    spec.target = "zelkor_edge_daemon::amqp::methods::edge_deploy_nat";
    spec.start_text = "Deploying NAT";
    spec.component = "nat";
    spec.incarnation = data->incarnation;
    spec.stored = &DeployRecord::nat_incarnation;
    spec.contract_text = "NAT deploy requires bootstrap v2 (edge-bootstrap)";
    spec.skip_text = "Skipping NAT deploy: incarnation {} <= current {}";
    spec.failure_log = "Failed to deploy NAT: {}";
    spec.success_reply = "Deploy NAT done";

    std::optional<std::string> invalid;
    if (auto problems = pf::validate_nat_data(*data)) invalid = fmt::format("NAT validation failed: {}", *problems);

    auto apply = [ops = state->pfctl_ops(), paths = state->pf_paths(), data = std::move(*data)]() -> ApplyResult {
        auto applied = pf::apply_nat(*ops, paths, data);
        if (!applied) return tl::unexpected(RpcError::from_pf_error(std::move(applied.error())));
        return {};
    };
    auto deploy = run_deploy(std::move(state), spec, std::move(invalid), std::move(apply), [](DeployRecord&) {});
    co_return co_await std::move(deploy);
}

}  // namespace zelkor::amqp::methods
