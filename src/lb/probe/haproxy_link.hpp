#pragma once
// The haproxy side of the ICMP and passive loops: one reading of the server table per round and
// the "set server" changes of the apply step. The daemon's goes through the admin socket; tests
// give their own.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "amqp/state.hpp"
#include "lb/probe/frame.hpp"
#include "lb/runtime_socket.hpp"

namespace zelkor::lb {

class ProbeHaproxy : public ServerStateSink {
public:
    // Blocking; nothing when haproxy could not be asked (the reader has logged why).
    virtual std::optional<ServerStateMap> read_server_states() = 0;
    virtual std::optional<std::pair<ServerStateMap, ServerCounterMap>> read_server_counters() = 0;
};

class AdminSocketHaproxy final : public ProbeHaproxy {
public:
    explicit AdminSocketHaproxy(std::string socket_path = std::string(kHaproxySocket))
        : socket_path_(std::move(socket_path)) {}

    std::optional<ServerStateMap> read_server_states() override;
    std::optional<std::pair<ServerStateMap, ServerCounterMap>> read_server_counters() override;
    bool set_server_state(const std::string& backend, const std::string& server, bool ready) override;

private:
    std::string socket_path_;
};

std::shared_ptr<ProbeHaproxy> admin_socket_haproxy();

// The log texts that tell the ICMP and passive loops apart in the shared apply step.
struct ApplyTexts {
    std::string_view generation_changed;  // debug, no placeholder
    std::string_view failed;              // warn, "{}" takes the task error
};

// Step 10 of a round: with something to apply, the generation is compared under the read side
// (released at once); unchanged, the updates go to haproxy on the blocking pool.
asio::awaitable<void> apply_server_updates(std::shared_ptr<amqp::DaemonState> state, std::uint64_t generation,
                                           std::shared_ptr<ProbeHaproxy> haproxy,
                                           std::vector<ServerStateUpdate> updates, ApplyTexts texts);

}  // namespace zelkor::lb
