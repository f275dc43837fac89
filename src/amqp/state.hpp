#pragma once
// The one state object of a run, shared by the connection loop, the request handlers and the
// background tasks: settings and service objects fixed at start, what has been deployed (behind
// deploy_lock), per-component deployment status and the bootstrap lifecycle.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "amqp/rpc.hpp"
#include "amqp/shared_reads.hpp"
#include "config/config.hpp"
#include "dhcp/paths.hpp"
#include "dns/paths.hpp"
#include "lb/model/records.hpp"
#include "ha/ops.hpp"
#include "ha/records.hpp"
#include "pf/counters.hpp"
#include "pf/paths.hpp"
#include "pf/pfctl.hpp"
#include "pf/records.hpp"
#include "pf/stats_source.hpp"
#include "routes/ops.hpp"
#include "utils/async/byte_budget.hpp"
#include "utils/async/mutex.hpp"
#include "utils/async/rwlock.hpp"
#include "utils/error.hpp"

namespace zelkor::amqp {

enum class DeployState { Success, Failure, InProgress, Unknown };
// "SUCCESS", "FAILURE", "IN_PROGRESS", "UNKNOWN".
std::string_view deploy_state_text(DeployState state);

struct ComponentStatus {
    std::optional<std::string> error;
    std::uint64_t incarnation = 0;
    DeployState state = DeployState::Unknown;

    bool operator==(const ComponentStatus&) const = default;
};
// {"error"?, "incarnation", "state"}.
nlohmann::json component_status_json(const ComponentStatus& status);

using ComponentStatusMap = std::map<std::string, ComponentStatus>;

enum class Lifecycle { AwaitingBootstrap, Bootstrapped };
std::string_view lifecycle_text(Lifecycle lifecycle);

// The main-anchor settings last applied by a policy deploy.
struct MainSettings {
    pf::DefaultPolicy default_policy = pf::DefaultPolicy::Block;
    bool default_log = false;
    bool tcp_strict = false;

    bool operator==(const MainSettings&) const = default;
};

// What has been deployed; changed only under deploy_lock held for writing.
struct DeployRecord {
    std::optional<pf::PolicyData> applied_policy;
    // The load-balancer configuration the probe loops and queries work from, the one haproxy
    // runs; every store of it adds one to lb_generation.
    std::optional<lb::LbData> desired_lb;
    // desired_lb is what a failed deploy left haproxy on, not the LKG: the next deploy replaces it.
    bool lb_left_running = false;
    std::uint64_t fw_incarnation = 0;
    std::uint64_t nat_incarnation = 0;
    std::uint64_t fip_incarnation = 0;
    std::uint64_t dns_incarnation = 0;
    std::uint64_t dhcp_incarnation = 0;
    std::uint64_t lb_incarnation = 0;
    std::uint64_t waf_incarnation = 0;
    std::uint64_t lb_generation = 0;
    std::optional<MainSettings> applied_main;
};

// The HA state behind ha_lock: the configuration considered applied, its deploy incarnation, and
// what the CARP demotion tracker has added to the kernel's demotion counter.
struct HaRuntime {
    std::optional<ha::HaConfig> config;
    std::uint64_t incarnation = 0;
    std::int32_t demotion_contribution = 0;
};

// The packet capture as the control channel drives it.
class PacketLogger {
public:
    virtual ~PacketLogger() = default;
    virtual void set_incarnation(std::uint64_t incarnation) = 0;
    virtual bool is_running() const = 0;
    // The error that ended the capture, once it has ended on one.
    virtual std::optional<std::string> capture_failure() const { return std::nullopt; }
    virtual Status start() = 0;
    virtual void stop() = 0;
    // The database file that "edge-get-pfloggs" reads through a connection of its own.
    virtual std::string db_file() const { return {}; }
};

// The packet logger of the run, or the text of the error that kept it from being created.
using PacketLoggerSlot = std::variant<std::shared_ptr<PacketLogger>, std::string>;

struct DaemonServices {
    std::shared_ptr<pf::PfctlOps> pfctl_ops;
    std::shared_ptr<pf::StatsSource> stats_source;
    std::shared_ptr<routes::RouteOps> route_ops;
    std::shared_ptr<ha::HaSystemOps> ha_ops;
    pf::PfPaths pf_paths;
    config::DnsSettings dns_settings;
    config::DhcpSettings dhcp_settings;
    dns::DnsPaths dns_paths;
    dhcp::DhcpPaths dhcp_paths;
    std::string routes_lkg_path = "/var/zelkor/last-known-good-routes.json";
    std::string ha_lkg_path = "/var/zelkor/last-known-good-ha.json";
};

// What one read of the pf counter listings gives its queries: the listings, the share of the reply
// budget they were read under (for their build), the turn in the budget of the first of them, and
// the reply they build once from them at that turn.
struct CounterRead {
    pf::CounterListings listings;
    std::shared_ptr<utils::ByteBudgetGuard> share;
    std::uint64_t build_turn = 0;
    std::shared_ptr<SharedBuild<tl::expected<ReplyBody, RpcError>>> reply =
        std::make_shared<SharedBuild<tl::expected<ReplyBody, RpcError>>>();
};

class DaemonState {
public:
    DaemonState(PacketLoggerSlot packet_logger, DaemonServices services, bool bootstrapped_v2);

    DaemonState(const DaemonState&) = delete;
    DaemonState& operator=(const DaemonState&) = delete;

    const DaemonServices& services() const { return services_; }
    const std::shared_ptr<pf::PfctlOps>& pfctl_ops() const { return services_.pfctl_ops; }
    const pf::PfPaths& pf_paths() const { return services_.pf_paths; }

    // Held for writing by every deploy that changes pf or a managed service, for reading by
    // queries of pf and the load balancer and by the probe loops.
    utils::AsyncRwLockOf<DeployRecord> deploy_lock;
    // The counter listings of "edge-get-fw-stats" and "edge-get-nat-stats", each shared by the
    // queries of its kind that wait for it (under their shares of deploy_lock), with their reply.
    SharedReads<CounterRead> fw_stats_reads;
    SharedReads<CounterRead> nat_stats_reads;
    // The read of dhcpd's lease file, with its reply, shared by the lease queries that come while it
    // runs.
    RunningBuilds<tl::expected<ReplyBody, RpcError>> lease_reads;
    // Serialises static-route deploys with the bootstrap's routes step.
    utils::AsyncMutexOf<std::uint64_t> routes_lock;
    // Serialises the HA deploy, the HA status copy and each pass of the CARP demotion tracker.
    utils::AsyncMutexOf<HaRuntime> ha_lock;
    // The ICMP probe loop's current error text per member address, written by that loop only and
    // copied by the load-balancer status; a plain mutex, never held across a suspension.
    std::mutex icmp_health_mu;
    std::map<lb::IpAddress, std::string> icmp_health;

    bool is_bootstrapped_v2() const { return bootstrapped_v2_.load(); }
    void set_bootstrapped_v2(bool v2) { bootstrapped_v2_.store(v2); }

    // The error is kept cut to utils::kErrorTextMax bytes.
    void record_component_failure(std::string_view component, std::uint64_t incarnation, std::string error);
    void record_component_success(std::string_view component, std::uint64_t incarnation);
    ComponentStatusMap snapshot_component_status() const;
    DeployState consolidated_state() const;

    Lifecycle current_lifecycle() const;
    void mark_bootstrapped();
    tl::expected<void, RpcError> ensure_bootstrapped() const;

    void start_pflogger(std::uint64_t incarnation);
    void stop_pflogger();
    const PacketLoggerSlot& packet_logger() const { return packet_logger_; }

private:
    DaemonServices services_;
    PacketLoggerSlot packet_logger_;
    std::atomic<bool> bootstrapped_v2_;

    mutable std::shared_mutex status_mu_;
    ComponentStatusMap component_status_;

    mutable std::shared_mutex lifecycle_mu_;
    Lifecycle lifecycle_ = Lifecycle::AwaitingBootstrap;
};

// A lock guard of the state shared with blocking work. The work may outlive its handler (an
// aborted task) and even the run, so the holder also owns the state: the guard is released first,
// then the state, and never a lock that is already gone.
template <class Guard>
std::shared_ptr<Guard> share_guard(std::shared_ptr<DaemonState> state, Guard guard) {
    auto holder = std::make_shared<std::pair<std::shared_ptr<DaemonState>, Guard>>(std::move(state), std::move(guard));
    return std::shared_ptr<Guard>(holder, &holder->second);
}

// The consolidated state of a status map: "pflog" is ignored; nothing else gives UNKNOWN, any
// FAILURE gives FAILURE, otherwise SUCCESS.
DeployState consolidated_state(const ComponentStatusMap& status);

std::shared_ptr<DaemonState> new_daemon_state(PacketLoggerSlot packet_logger, DaemonServices services,
                                              bool bootstrapped_v2);

void record_lb_init_failure(DaemonState& state, std::string error);
void record_fip_init_failure(DaemonState& state, std::string error);
void record_waf_init_failure(DaemonState& state, std::string error);

// The process-wide reply size limit: 33554432 until start-up stores the configured one.
void set_max_reply_bytes(std::uint64_t limit);
std::uint64_t current_max_reply_bytes();

}  // namespace zelkor::amqp
