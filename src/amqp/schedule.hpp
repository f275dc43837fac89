#pragma once
// How the main loop orders the handlers of the deliveries it takes: deploys one after the other
// in arrival order, everything else at once.

#include <string_view>

namespace zelkor::amqp {

enum class DeliveryLane {
    // Deploys nothing: answered at once, whatever deploys wait.
    Query,
    // Changes the host ("edge-bootstrap", "edge-deploy-*", a legacy bootstrap response): run one
    // at a time, in the order of arrival, so that two deploys of one component are applied in the
    // order the controller sent them.
    Deploy,
};

// Looks only at the top-level "method" of the body, without reading the rest of it. A body that
// is not a JSON object is a Query (its handler answers with an error at once); an object without
// a string "method" is a Deploy (a legacy bootstrap response). The handler reads the body again
// in full: a lane is a matter of order, never of what is done.
DeliveryLane delivery_lane(std::string_view body);

}  // namespace zelkor::amqp
