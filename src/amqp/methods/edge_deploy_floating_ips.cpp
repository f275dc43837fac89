#include <fmt/format.h>

#include "amqp/methods/methods.hpp"
#include "amqp/router.hpp"
#include "pf/deploy.hpp"
#include "pf/validate.hpp"

namespace zelkor::amqp::methods {

asio::awaitable<MethodResult> edge_deploy_floating_ips(std::shared_ptr<DaemonState> state, JsonRpcRequest request) {
    auto data = parse_params(request, "floating IP data", pf::deserialize_floating_ip_data);
    if (!data) co_return tl::unexpected(std::move(data.error()));

    DeploySpec spec;
    spec.target = "zelkor_edge_daemon::amqp::methods::edge_deploy_floating_ips";
    spec.start_text = "Deploying floating IPs";
    spec.component = "fip";
    spec.incarnation = data->incarnation;
    spec.stored = &DeployRecord::fip_incarnation;
    spec.contract_text = "Floating IP deploy requires bootstrap v2 (edge-bootstrap)";
    spec.skip_text = "Skipping floating IP deploy: incarnation {} <= current {}";
    spec.failure_log = "Failed to deploy floating IPs: {}";
    spec.success_reply = "Deploy floating IPs done";

    std::optional<std::string> invalid;
    if (auto problems = pf::validate_floating_ips(*data)) invalid = fmt::format("Floating IP validation failed: {}", *problems);

    auto apply = [ops = state->pfctl_ops(), paths = state->pf_paths(), data = std::move(*data)]() -> ApplyResult {
        auto applied = pf::apply_floating_ips(*ops, paths, data);
        if (!applied) return tl::unexpected(RpcError::from_pf_error(std::move(applied.error())));
        return {};
    };
    auto deploy = run_deploy(std::move(state), spec, std::move(invalid), std::move(apply), [](DeployRecord&) {});
    co_return co_await std::move(deploy);
}

}  // namespace zelkor::amqp::methods
