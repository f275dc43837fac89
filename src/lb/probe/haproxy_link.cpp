/*
 * Adapts the admin-socket reader and setter functions to the ProbeHaproxy interface by passing
 * each call on with the stored socket path. It also holds the apply step that the ICMP and passive
 * loops share. That step first checks that the desired configuration's generation has not moved
 * during the round. It then pushes the updates to haproxy on the blocking pool, and it logs a
 * failure there instead of letting it escape the round.
 */
#include "lb/probe/haproxy_link.hpp"

#include <exception>

#include <fmt/format.h>

#include "utils/async/run_blocking.hpp"
#include "utils/log.hpp"

namespace zelkor::lb {

std::optional<ServerStateMap> AdminSocketHaproxy::read_server_states() {
    return read_haproxy_server_states(socket_path_);
}

std::optional<std::pair<ServerStateMap, ServerCounterMap>> AdminSocketHaproxy::read_server_counters() {
    return read_haproxy_server_counters(socket_path_);
}

bool AdminSocketHaproxy::set_server_state(const std::string& backend, const std::string& server, bool ready) {
    return lb::set_server_state(backend, server, ready, socket_path_);
}

std::shared_ptr<ProbeHaproxy> admin_socket_haproxy() { return std::make_shared<AdminSocketHaproxy>(); }

asio::awaitable<void> apply_server_updates(std::shared_ptr<amqp::DaemonState> state, std::uint64_t generation,
                                           std::shared_ptr<ProbeHaproxy> haproxy,
                                           std::vector<ServerStateUpdate> updates, ApplyTexts texts) {
    // With no updates the generation comparison is skipped as well.
    if (updates.empty()) co_return;
    auto comparing = generation_unchanged(state, generation);
    const bool unchanged = co_await std::move(comparing);
    if (!unchanged) {
        log::debug(kProbeLoopTarget, "{}", texts.generation_changed);
        co_return;
    }
    // The lambda owns a copy of the shared haproxy pointer and the moved updates, so both live as
    // long as the blocking task does.
    auto push = [haproxy, updates = std::move(updates)] { push_server_states(*haproxy, updates); };
    std::exception_ptr failure;
    // Any exception from the blocking push, of whatever type, is caught and kept as an
    // exception_ptr, so the round always completes.
    try {
        auto pushing = utils::run_blocking(std::move(push));
        co_await std::move(pushing);
    } catch (...) {
        failure = std::current_exception();
    }
    // texts.failed is a runtime format string whose single "{}" receives the task error text.
    if (failure)
        log::warn(kProbeLoopTarget, "{}", fmt::format(fmt::runtime(texts.failed), detail::task_error_text(failure)));
}

}  // namespace zelkor::lb
