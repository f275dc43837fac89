#pragma once
// How the main loop orders the handlers of the deliveries it takes: deploys one after the other
// in arrival order, everything else at once.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "amqp/client.hpp"
#include "utils/async/task_set.hpp"

namespace zelkor::utils {
class Doorbell;
}

namespace zelkor::amqp {

enum class DeliveryLane {
    // Started at once, whatever deploys wait: a query, and a body that is no JSON object or whose
    // "method" cannot be read (its handler answers with an error at once). Changes nothing.
    AtOnce,
    // Run one at a time, in the order of arrival, so that two deploys of one component are applied
    // in the order the controller sent them: what may change the host ("edge-bootstrap",
    // "edge-deploy-*", an object without a string "method", as a legacy bootstrap response is).
    InTurn,
};

// Looks only at the top-level "method" of the body, without reading the rest of it. A body that
// is not a JSON object goes AtOnce (its handler answers with an error at once); an object without
// a string "method" goes InTurn (a legacy bootstrap response). The handler reads the body again
// in full: a lane is a matter of order, never of what is done.
DeliveryLane delivery_lane(std::string_view body);

// A body up to this size is looked through (its lane found, its text checked and classified) on
// the runtime's thread that takes it, and params up to this size are read there by their handler
// (read_request_params); larger ones on the blocking pool. A "method" may come after megabytes of
// "params", and the thread that takes a delivery serves all the others.
inline constexpr std::size_t kSortHereMaxBody = 64u << 10;

// The handlers of one connection cycle: queries at once, deploys one after the other in arrival
// order. A delivery too large to look through at once waits with the deploys, in its place, until
// its lane is known: no deploy passes it, and a query it turns out to be starts then. `bell`
// rings whenever a handler ends or a lane is found.
class DeliverySchedule {
public:
    struct Limits {
        std::size_t max_queries;     // queries running at once
        std::size_t max_held;        // deliveries waiting for their turn (or their lane)
        std::size_t max_held_bytes;  // the bodies of those
        std::size_t start_here_max;  // a body up to this size starts its handler on the taker's thread
    };
    using Handler = std::function<boost::asio::awaitable<void>(Delivery)>;

    DeliverySchedule(const boost::asio::any_io_executor& ex, std::shared_ptr<utils::Doorbell> bell, Limits limits,
                     Handler handler);
    ~DeliverySchedule();

    DeliverySchedule(const DeliverySchedule&) = delete;
    DeliverySchedule& operator=(const DeliverySchedule&) = delete;

    // Starts the delivery's handler, or holds it until the deploys before it have ended; then
    // collects, without waiting, the handlers that have ended.
    void take(Delivery delivery);

    // Starts what may start now: queries whose lane has been found, and the next deploy when none
    // runs.
    void advance();

    // Whether another delivery may be taken: fewer queries run than their bound, and fewer
    // deliveries (and bytes) wait than theirs. Past either, nothing is taken, queries included.
    bool can_take() const;

    // Handlers not yet collected, finished ones included, and the deliveries waiting for their
    // turn.
    std::size_t size() const;

    // Runs every handler to its end, the waiting deploys included.
    boost::asio::awaitable<void> drain();

private:
    struct Held;

    static boost::asio::awaitable<void> find_lane(std::shared_ptr<Held> held);
    void start(utils::TaskSet& set, Delivery delivery);

    Limits limits_;
    Handler handler_;
    std::shared_ptr<utils::Doorbell> bell_;
    utils::TaskSet queries_;
    utils::TaskSet deploys_;  // one at a time
    utils::TaskSet sorting_;  // lanes being found on the blocking pool
    std::deque<std::shared_ptr<Held>> held_;
    std::size_t held_bytes_ = 0;
    std::size_t unsorted_ = 0;  // held deliveries whose lane the schedule has not yet seen
};

}  // namespace zelkor::amqp
