#include "amqp/methods/methods.hpp"
#include "amqp/service_errors.hpp"
#include "dhcp/leases.hpp"

namespace zelkor::amqp::methods {

asio::awaitable<MethodResult> edge_get_dhcp_leases(std::shared_ptr<DaemonState> state, JsonRpcRequest) {
    static constexpr std::string_view kTarget = "zelkor_edge_daemon::amqp::methods::edge_get_dhcp_leases";
    log::info(kTarget, "Getting DHCP leases");
    auto query = [settings = state->services().dhcp_settings]() -> tl::expected<nlohmann::json, RpcError> {
        auto leases = dhcp::read_dhcp_leases(settings);
        if (!leases) return tl::unexpected(dhcp_error_to_rpc_error(std::move(leases.error())));
        log::info(kTarget, "Collected {} leases from {}", leases->size(), settings.lease_file);
        nlohmann::json list = nlohmann::json::array();
        for (const auto& lease : *leases) list.push_back(dhcp::dhcp_lease_json(lease));
        nlohmann::json body = nlohmann::json::object();
        body["leases"] = std::move(list);
        return body;
    };
    auto job = run_job(std::move(query));
    auto body = co_await std::move(job);
    if (!body) co_return tl::unexpected(std::move(body.error()));
    if (!*body) co_return tl::unexpected(std::move(body->error()));
    co_return std::move(**body);
}

}  // namespace zelkor::amqp::methods
