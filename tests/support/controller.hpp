#pragma once
// The controller's side of the daemon's broker, as the end-to-end tests and scripts/call play it:
// the exchanges "ctrl" and "bootstrap", the queues "event_queue" and "reply_queue", and a private
// reply queue on which it reads the answers to the requests it sends.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <nlohmann/json.hpp>

#include "broker.hpp"

namespace zelkor::testing {

// A new random UUID, lower-case hyphenated.
inline std::string fresh_uuid() {
    static thread_local boost::uuids::random_generator gen;
    return boost::uuids::to_string(gen());
}

inline std::string rpc_request_body(const std::string& id, const std::string& method,
                                    const std::optional<nlohmann::json>& params = std::nullopt) {
    nlohmann::ordered_json r;
    r["jsonrpc"] = "2.0";
    r["id"] = id;
    r["method"] = method;
    if (params) r["params"] = *params;
    return r.dump();
}

// A legacy (contract v1) bootstrap response: the controller's answer to the announcement, with
// the bootstrap record as params.data.
inline std::string legacy_bootstrap_body(const std::string& id, const nlohmann::json& data) {
    nlohmann::ordered_json body;
    body["jsonrpc"] = "2.0";
    body["id"] = id;
    body["params"] = {{"data", data}};
    return body.dump();
}

class EdgeController {
public:
    explicit EdgeController(const Broker& broker) : EdgeController(broker.port()) {}
    explicit EdgeController(int port, const std::string& reply_prefix = "e2e-replies-")
        : port_(port), reply_queue_(reply_prefix + fresh_uuid()) {
        connect();
    }

    // A new connection after the broker was restarted; the topology is declared again.
    void reconnect() {
        raw_.reset();
        connect();
    }

    Controller& raw() { return *raw_; }
    const std::string& reply_queue() const { return reply_queue_; }

    // The next bootstrap request of `edge_id` from "event_queue", which the daemons of other tests
    // (running at the same time on the shared broker) announce themselves in too.
    std::optional<ControllerMessage> next_bootstrap_request(const std::string& edge_id,
                                                            std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        return raw_->take_first(
            "event_queue",
            [&](const ControllerMessage& m) {
                const auto body = nlohmann::json::parse(m.body, nullptr, false);
                return body.is_object() && body.contains("params") && body["params"].is_object() &&
                       body["params"].value("edge_id", "") == edge_id;
            },
            limit);
    }

    // Puts `body` into the control queue of the edge (exchange "ctrl", routing key = edge id).
    void send_control(const std::string& edge_id, const std::string& body, const ControllerProperties& props) {
        raw_->publish("ctrl", edge_id, body, props);
    }

    // Puts `body` into the bootstrap queue of the edge (exchange "bootstrap").
    void send_bootstrap(const std::string& edge_id, const std::string& body, const ControllerProperties& props) {
        raw_->publish("bootstrap", "edge-bootstrap-" + edge_id, body, props);
    }

    // Properties that ask for the answer on this controller's reply queue.
    ControllerProperties reply_here(std::optional<std::string> correlation_id) const {
        return ControllerProperties{std::move(correlation_id), reply_queue_};
    }

    std::optional<ControllerMessage> next_reply(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        return raw_->get(reply_queue_, limit);
    }

    // Sends `body` to the control queue and waits for the one answer.
    std::optional<ControllerMessage> exchange(const std::string& edge_id, const std::string& body,
                                              std::optional<std::string> correlation_id) {
        send_control(edge_id, body, reply_here(std::move(correlation_id)));
        return next_reply();
    }

    // A JSON-RPC request with a fresh id, which is also its correlation id.
    struct Call {
        std::string id;
        std::optional<ControllerMessage> reply;
    };
    Call call(const std::string& edge_id, const std::string& method,
              const std::optional<nlohmann::json>& params = std::nullopt) {
        Call c{fresh_uuid(), std::nullopt};
        c.reply = exchange(edge_id, rpc_request_body(c.id, method, params), c.id);
        return c;
    }

private:
    void connect() {
        raw_ = std::make_unique<Controller>(port_);
        raw_->declare_topology();
        raw_->declare_queue(reply_queue_, false, true);
    }

    int port_;
    std::string reply_queue_;
    std::unique_ptr<Controller> raw_;
};

}  // namespace zelkor::testing
