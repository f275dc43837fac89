#include "amqp/schedule.hpp"

#include <string>

#include "json/pull.hpp"

namespace zelkor::amqp {

DeliveryLane delivery_lane(std::string_view body) {
    json::PullReader r(body);
    r.skip_ws();
    if (r.at_end() || r.peek() != '{' || !r.enter()) return DeliveryLane::Query;
    r.advance();
    std::string key;
    for (bool first = true;; first = false) {
        bool more = false;
        if (!r.next_member(first, more, key)) return DeliveryLane::Query;
        if (!more) return DeliveryLane::Deploy;
        if (key != "method") {
            if (!r.skip_value()) return DeliveryLane::Query;
            continue;
        }
        r.skip_ws();
        std::string method;
        if (r.at_end() || r.peek() != '"') return DeliveryLane::Deploy;
        if (!r.parse_string(method)) return DeliveryLane::Query;
        const bool deploys = method == "edge-bootstrap" || method.starts_with("edge-deploy-");
        return deploys ? DeliveryLane::Deploy : DeliveryLane::Query;
    }
}

}  // namespace zelkor::amqp
