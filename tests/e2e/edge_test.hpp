#pragma once
// Base fixture of the end-to-end tests: the shared broker, a controller with the controller's
// topology, and a daemon per test on the stand-in host.

#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../support/edge_daemon.hpp"

namespace zelkor::testing {

class EdgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = e2e_unavailable()) GTEST_SKIP() << *why;
        broker = &shared_broker();
        controller = std::make_unique<EdgeController>(*broker);
    }

    // Starts a daemon against the shared broker and waits until it consumes its queues; the
    // bootstrap request it sent is kept in `announcement`.
    ::testing::AssertionResult serve(EdgeDaemonOptions options = {}) {
        daemon = std::make_unique<EdgeDaemon>(broker->port(), std::move(options));
        if (auto started = daemon->start(); !started) return started;
        if (auto serving = daemon->wait_for("Starting main loop"); !serving) return serving;
        announcement = controller->next_bootstrap_request(daemon->edge_id());
        if (!announcement) return ::testing::AssertionFailure() << "no bootstrap request\n" << daemon->describe();
        return ::testing::AssertionSuccess();
    }

    // Starts the daemon again on the same stand-in host once its run has ended (EdgeDaemon::
    // restart_in_place: what it started still runs, its files stay) and waits until it serves.
    ::testing::AssertionResult serve_again_in_place() {
        if (auto started = daemon->restart_in_place(); !started) return started;
        if (auto serving = daemon->wait_for("Starting main loop"); !serving) return serving;
        announcement = controller->next_bootstrap_request(daemon->edge_id());
        if (!announcement) return ::testing::AssertionFailure() << "no bootstrap request\n" << daemon->describe();
        return ::testing::AssertionSuccess();
    }

    // A JSON-RPC request to the daemon's control queue; the answer's body, or a failure text.
    EdgeController::Call call(const std::string& method, const std::optional<nlohmann::json>& params = std::nullopt) {
        return controller->call(daemon->edge_id(), method, params);
    }

    // The reply's message, or the error as {"code", "message"}.
    nlohmann::json rpc(const std::string& method, const std::optional<nlohmann::json>& params = std::nullopt) {
        const auto c = call(method, params);
        if (!c.reply) {
            ADD_FAILURE() << "no reply to " << method << "\n" << daemon->describe();
            return nullptr;
        }
        const auto body = nlohmann::json::parse(c.reply->body);
        if (body.contains("result")) return body["result"]["data"]["message"];
        return {{"code", body["error"]["code"]}, {"message", body["error"]["message"]}};
    }

    // Bootstraps the daemon with an empty block-all policy (incarnation 1).
    void bootstrap() {
        const auto params = nlohmann::json::parse(R"({"policy": {"incarnation": 1, "default_policy": "block",
            "default_log": false, "tcp_strict": false, "rules": []}})");
        ASSERT_EQ(rpc("edge-bootstrap", params), "Bootstrap done") << daemon->describe();
    }

    // The controller's contract-v1 answer to the announcement, put into the bootstrap queue with
    // this controller's reply queue; gives its id (also its correlation id).
    std::string send_legacy_answer(const nlohmann::json& data) {
        const std::string id = fresh_uuid();
        controller->send_bootstrap(daemon->edge_id(), legacy_bootstrap_body(id, data), controller->reply_here(id));
        return id;
    }

    Broker* broker = nullptr;
    std::unique_ptr<EdgeController> controller;
    std::unique_ptr<EdgeDaemon> daemon;
    std::optional<ControllerMessage> announcement;
};

}  // namespace zelkor::testing
