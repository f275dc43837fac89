#pragma once
// The bootstrap steps shared by "edge-bootstrap" and the legacy bootstrap response.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "amqp/deploy.hpp"
#include "amqp/records.hpp"
#include "amqp/state.hpp"
#include "dhcp/records.hpp"
#include "dns/records.hpp"
#include "routes/records.hpp"

namespace zelkor::amqp {

// Each records its own component. Until a subsystem is part of the build, a section that is
// present is recorded as that component's failure, never dropped without a word.
asio::awaitable<ApplyResult> apply_bootstrap_routes(std::shared_ptr<DaemonState> state,
                                                    std::optional<std::vector<routes::StaticRoute>> routes,
                                                    std::uint64_t incarnation);
asio::awaitable<void> apply_bootstrap_dns(std::shared_ptr<DaemonState> state, DeployGuard guard,
                                          std::optional<dns::DnsData> dns, std::uint64_t incarnation);
asio::awaitable<void> apply_bootstrap_dhcp(std::shared_ptr<DaemonState> state, DeployGuard guard,
                                           std::optional<dhcp::DhcpData> dhcp, std::uint64_t incarnation);

// The controller's answer to the bootstrap request in the form of contract v1.
asio::awaitable<MethodResult> handle_legacy_bootstrap(std::shared_ptr<DaemonState> state, BootstrapData data);

}  // namespace zelkor::amqp
