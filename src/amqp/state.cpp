/*
 * Keeps the daemon's shared state: a status map per component under status_mu_ (shared readers,
 * exclusive writers), the lifecycle under its own lifecycle_mu_, and a packet logger slot holding
 * either a logger or the text of why none could be made. Each record replaces the component's
 * whole entry, so the latest outcome wins. The reply size limit is process-wide, in an atomic
 * outside any instance.
 */
#include "amqp/state.hpp"

#include <mutex>

#include "utils/log.hpp"
#include "utils/secret_text.hpp"

namespace zelkor::amqp {

// Unknown and any value not listed give "UNKNOWN".
std::string_view deploy_state_text(DeployState state) {
    switch (state) {
        case DeployState::Success: return "SUCCESS";
        case DeployState::Failure: return "FAILURE";
        case DeployState::InProgress: return "IN_PROGRESS";
        case DeployState::Unknown: break;
    }
    return "UNKNOWN";
}

// "error" appears only when set: a success at incarnation 3 gives
// {"incarnation":3,"state":"SUCCESS"}.
nlohmann::json component_status_json(const ComponentStatus& status) {
    nlohmann::json j = nlohmann::json::object();
    if (status.error) j["error"] = *status.error;
    j["incarnation"] = status.incarnation;
    j["state"] = deploy_state_text(status.state);
    return j;
}

std::string_view lifecycle_text(Lifecycle lifecycle) {
    // Any value other than Bootstrapped reads as AwaitingBootstrap.
    return lifecycle == Lifecycle::Bootstrapped ? "Bootstrapped" : "AwaitingBootstrap";
}

DaemonState::DaemonState(PacketLoggerSlot packet_logger, DaemonServices services, bool bootstrapped_v2)
    : services_(std::move(services)), packet_logger_(std::move(packet_logger)), bootstrapped_v2_(bootstrapped_v2) {}

void DaemonState::record_component_failure(std::string_view component, std::uint64_t incarnation, std::string error) {
    // Every "edge-get-status" reply carries the entry: a refusal of any size must not make them
    // all too large to send.
    if (error.size() > utils::kErrorTextMax) error = utils::cut_text(error, utils::kErrorTextMax);
    std::unique_lock lock(status_mu_);
    // Replaces any earlier entry of the component, whatever its incarnation.
    component_status_[std::string(component)] = ComponentStatus{std::move(error), incarnation, DeployState::Failure};
}

void DaemonState::record_component_success(std::string_view component, std::uint64_t incarnation) {
    std::unique_lock lock(status_mu_);
    component_status_[std::string(component)] = ComponentStatus{std::nullopt, incarnation, DeployState::Success};
}

ComponentStatusMap DaemonState::snapshot_component_status() const {
    std::shared_lock lock(status_mu_);
    // A copy, so callers read it after the lock is released.
    return component_status_;
}

// pflog is left out and any failure wins. {dns: Success, pflog: Failure} gives Success; pflog
// alone or an empty map gives Unknown; an InProgress entry counts toward Success.
DeployState consolidated_state(const ComponentStatusMap& status) {
    bool any = false;
    for (const auto& [name, entry] : status) {
        if (name == "pflog") continue;
        if (entry.state == DeployState::Failure) return DeployState::Failure;
        any = true;
    }
    return any ? DeployState::Success : DeployState::Unknown;
}

DeployState DaemonState::consolidated_state() const {
    std::shared_lock lock(status_mu_);
    return amqp::consolidated_state(component_status_);
}

Lifecycle DaemonState::current_lifecycle() const {
    std::shared_lock lock(lifecycle_mu_);
    return lifecycle_;
}

void DaemonState::mark_bootstrapped() {
    std::unique_lock lock(lifecycle_mu_);
    // Repeated calls change nothing and log only the first transition.
    if (lifecycle_ == Lifecycle::Bootstrapped) return;
    log::info(log::kAmqpDispatch, "Lifecycle: {} -> {}", lifecycle_text(lifecycle_),
              lifecycle_text(Lifecycle::Bootstrapped));
    lifecycle_ = Lifecycle::Bootstrapped;
}

tl::expected<void, RpcError> DaemonState::ensure_bootstrapped() const {
    if (current_lifecycle() == Lifecycle::Bootstrapped) return {};
    return tl::unexpected(RpcError::not_bootstrapped());
}

void DaemonState::start_pflogger(std::uint64_t incarnation) {
    // When the logger could not be made, each start records that text as a failure of the new
    // incarnation.
    if (const auto* error = std::get_if<std::string>(&packet_logger_)) {
        record_component_failure("pflog", incarnation, *error);
        return;
    }
    const auto& logger = std::get<std::shared_ptr<PacketLogger>>(packet_logger_);
    // Set even when the capture already runs, so later failures carry this incarnation.
    logger->set_incarnation(incarnation);
    if (!logger->is_running()) {
        if (auto started = logger->start(); !started) {
            std::string text = started.error().message;
            // Causes follow the message, each after ": ", as in "msg: cause1: cause2".
            for (const auto& cause : started.error().causes) text += ": " + cause;
            log::error(log::kAmqpDispatch, "Failed to start PfLogger: {}", text);
            record_component_failure("pflog", incarnation, std::move(text));
            return;
        }
    }
    record_component_success("pflog", incarnation);
    // A capture that ended between the start and the record above told its failure before or after
    // that record; either way the failure is what holds.
    if (!logger->is_running()) {
        if (auto failure = logger->capture_failure()) record_component_failure("pflog", incarnation, std::move(*failure));
    }
}

void DaemonState::stop_pflogger() {
    // A slot holding only an error text has nothing to stop.
    if (const auto* logger = std::get_if<std::shared_ptr<PacketLogger>>(&packet_logger_)) (*logger)->stop();
}

std::shared_ptr<DaemonState> new_daemon_state(PacketLoggerSlot packet_logger, DaemonServices services,
                                              bool bootstrapped_v2) {
    std::optional<std::string> logger_error;
    // Copied before the slot is moved into the state, then recorded at incarnation 0.
    if (const auto* error = std::get_if<std::string>(&packet_logger)) logger_error = *error;
    auto state = std::make_shared<DaemonState>(std::move(packet_logger), std::move(services), bootstrapped_v2);
    if (logger_error) state->record_component_failure("pflog", 0, std::move(*logger_error));
    return state;
}

void record_lb_init_failure(DaemonState& state, std::string error) {
    // Init failures of lb, fip and waf are all recorded at incarnation 0.
    state.record_component_failure("lb", 0, std::move(error));
}
void record_fip_init_failure(DaemonState& state, std::string error) {
    state.record_component_failure("fip", 0, std::move(error));
}
void record_waf_init_failure(DaemonState& state, std::string error) {
    state.record_component_failure("waf", 0, std::move(error));
}

namespace {
// Starts at the configured default; atomic, so it is set and read from any thread without a lock.
std::atomic<std::uint64_t> g_max_reply_bytes{config::kDefaultMaxReplyBytes};
}

void set_max_reply_bytes(std::uint64_t limit) { g_max_reply_bytes.store(limit); }
std::uint64_t current_max_reply_bytes() { return g_max_reply_bytes.load(); }

}  // namespace zelkor::amqp
