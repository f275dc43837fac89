// One request to a running daemon, as its controller sends it (scripts/call): a JSON-RPC request
// on the exchange "ctrl" with the edge id as routing key, or a legacy bootstrap response on
// "bootstrap"; a fresh UUID as id and correlation id, a private reply queue as reply-to. Waits
// until the daemon consumes its queue, then prints the reply.
//
// usage: driver_call BROKER_URL EDGE_ID METHOD [PARAMS_JSON]
//        driver_call BROKER_URL EDGE_ID --bootstrap-response FILE
// Exit status: 0 for a result, 1 for an error reply, 2 for bad arguments, 3 when no reply came.
#include <chrono>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "../../support/controller.hpp"

namespace {

using zelkor::testing::EdgeController;

constexpr auto kServeLimit = std::chrono::seconds(120);
constexpr auto kReplyLimit = std::chrono::seconds(300);

int usage() {
    std::cerr << "usage: driver_call BROKER_URL EDGE_ID METHOD [PARAMS_JSON]\n"
                 "       driver_call BROKER_URL EDGE_ID --bootstrap-response FILE\n";
    return 2;
}

// A controller connection once `queue` has a consumer (the daemon serves), or nothing.
std::unique_ptr<EdgeController> connect_when_served(int port, const std::string& queue) {
    const auto deadline = std::chrono::steady_clock::now() + kServeLimit;
    bool told = false;
    for (;;) {
        std::string why;
        try {
            auto controller = std::make_unique<EdgeController>(port, "call-replies-");
            if (controller->raw().consumer_count(queue) > 0) return controller;
            why = "nobody consumes queue " + queue;
        } catch (const std::exception& e) {
            why = e.what();
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            std::cerr << "driver_call: the daemon does not serve: " << why << "\n";
            return nullptr;
        }
        if (!told) std::cerr << "waiting for the daemon to serve queue " << queue << " ...\n";
        told = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || argc > 5) return usage();
    const std::string url = argv[1];
    const std::string edge_id = argv[2];
    const std::string what = argv[3];
    const bool legacy = what == "--bootstrap-response";
    if (legacy && argc != 5) return usage();
    if (!legacy && !what.empty() && what[0] == '-') return usage();

    std::optional<nlohmann::json> params;
    if (argc == 5) {
        std::string text = argv[4];
        if (legacy) {
            std::ifstream in(text);
            if (!in) {
                std::cerr << "driver_call: cannot read " << text << "\n";
                return 2;
            }
            std::stringstream all;
            all << in.rdbuf();
            text = all.str();
        }
        params = nlohmann::json::parse(text, nullptr, false);
        if (params->is_discarded()) {
            std::cerr << "driver_call: " << (legacy ? argv[4] : "PARAMS_JSON") << " is not JSON\n";
            return 2;
        }
    }

    try {
        const std::string queue = legacy ? "edge-bootstrap-" + edge_id : edge_id;
        auto controller = connect_when_served(zelkor::testing::url_port(url), queue);
        if (!controller) return 3;
        const std::string id = zelkor::testing::fresh_uuid();
        if (legacy) {
            controller->send_bootstrap(edge_id, zelkor::testing::legacy_bootstrap_body(id, *params),
                                       controller->reply_here(id));
        } else {
            controller->send_control(edge_id, zelkor::testing::rpc_request_body(id, what, params),
                                     controller->reply_here(id));
        }
        const auto reply = controller->next_reply(kReplyLimit);
        if (!reply) {
            std::cerr << "driver_call: no reply within " << kReplyLimit.count() << " s\n";
            return 3;
        }
        const auto body = nlohmann::json::parse(reply->body, nullptr, false);
        if (body.is_discarded()) {
            std::cout << reply->body << "\n";
            return 1;
        }
        std::cout << body.dump(2) << "\n";
        return body.contains("result") ? 0 : 1;
    } catch (const std::exception& e) {
        std::cerr << "driver_call: " << e.what() << "\n";
        return 3;
    }
}
