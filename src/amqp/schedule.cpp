/*
 * Sorts each taken delivery into a lane and starts its handler when that lane allows. Small bodies
 * are classified on the spot. Larger ones wait in held_ while find_lane classifies them on the
 * blocking pool through sorting_. take queues or starts a delivery, then calls advance, which
 * starts queries whose lane has just been found and the front of held_ on deploys_ once no deploy
 * runs. held_bytes_ and unsorted_ follow held_ for can_take and advance, and drain repeats
 * collection and advance until the doorbell has nothing left to wake it for.
 */
#include "amqp/schedule.hpp"

#include <atomic>
#include <string>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "json/pull.hpp"
#include "utils/async/doorbell.hpp"
#include "utils/async/run_blocking.hpp"
#include "utils/log.hpp"

namespace zelkor::amqp {

// Returns at the first top-level "method" and skips the members before it.
// `{"params":{..},"method":"edge-deploy-lb"}` gives InTurn, `{"method":"edge-get-status"}` gives
// AtOnce, `{"id":1}` gives InTurn and `[1]` gives AtOnce.
DeliveryLane delivery_lane(std::string_view body) {
    json::PullReader r(body);
    r.skip_ws();
    if (r.at_end() || r.peek() != '{' || !r.enter()) return DeliveryLane::AtOnce;
    r.advance();
    std::string key;
    for (bool first = true;; first = false) {
        bool more = false;
        if (!r.next_member(first, more, key)) return DeliveryLane::AtOnce;
        // The object closed without a "method" member.
        if (!more) return DeliveryLane::InTurn;
        if (key != "method") {
            if (!r.skip_value()) return DeliveryLane::AtOnce;
            continue;
        }
        r.skip_ws();
        std::string method;
        // A "method" that is not a string, such as a number or null, goes InTurn; a string that
        // fails to parse goes AtOnce.
        if (r.at_end() || r.peek() != '"') return DeliveryLane::InTurn;
        if (!r.parse_string(method)) return DeliveryLane::AtOnce;
        // Prefix match: "edge-deploy-dns" is InTurn, while "edge-deploy" without the dash is
        // AtOnce.
        const bool deploys = method == "edge-bootstrap" || method.starts_with("edge-deploy-");
        return deploys ? DeliveryLane::InTurn : DeliveryLane::AtOnce;
    }
}

// A delivery waiting for its turn. Its lane is written once, by the task that finds it, and read
// by the schedule; the body is not touched by the schedule before the lane is known.
struct DeliverySchedule::Held {
    // -1 cannot collide with either lane, whose values are 0 and 1.
    static constexpr int kUnknown = -1;

    explicit Held(Delivery d) : delivery(std::move(d)) {}
    // For a lane found at take: seen is already set, so advance never counts this entry against
    // unsorted_.
    Held(Delivery d, DeliveryLane known) : delivery(std::move(d)), lane(static_cast<int>(known)), seen(true) {}

    bool lane_known() const { return lane.load(std::memory_order_acquire) != kUnknown; }
    DeliveryLane known_lane() const { return static_cast<DeliveryLane>(lane.load(std::memory_order_acquire)); }
    void set_lane(DeliveryLane found) { lane.store(static_cast<int>(found), std::memory_order_release); }

    Delivery delivery;
    // Written with release by find_lane and read with acquire by advance, so the lane is handed
    // over without a lock.
    std::atomic<int> lane{kUnknown};
    bool seen = false;  // the schedule has acted on the lane; its own field
};

// Finds the lane of a large body on the blocking pool. Should the pool take no work, the lane is
// found here after all rather than never.
asio::awaitable<void> DeliverySchedule::find_lane(std::shared_ptr<Held> held) {
    // Captures the shared_ptr so the body stays alive while the pool reads it.
    auto find = [held] { return delivery_lane(held->delivery.body); };
    DeliveryLane lane = DeliveryLane::InTurn;
    bool found = false;
    try {
        auto finding = utils::run_blocking(std::move(find));
        lane = co_await std::move(finding);
        found = true;
    } catch (const boost::system::system_error& e) {
        // Cancellation is passed on and leaves the lane unknown; any other failure falls through
        // to classifying on this thread.
        if (e.code() == asio::error::operation_aborted) throw;
    } catch (const std::exception&) {
    }
    if (!found) lane = delivery_lane(held->delivery.body);
    held->set_lane(lane);
}

DeliverySchedule::DeliverySchedule(const asio::any_io_executor& ex, std::shared_ptr<utils::Doorbell> bell,
                                   Limits limits, Handler handler)
    : limits_(limits), handler_(std::move(handler)), bell_(std::move(bell)), queries_(ex), deploys_(ex),
      sorting_(ex) {
    // The same bell rings when any of the three sets ends a task, so a found lane wakes drain just
    // as an ended handler does.
    queries_.ring_on_end(bell_);
    deploys_.ring_on_end(bell_);
    sorting_.ring_on_end(bell_);
}

DeliverySchedule::~DeliverySchedule() = default;

void DeliverySchedule::take(Delivery delivery) {
    log::info(log::kAmqpDispatch, "Message received");
    const std::size_t bytes = delivery.body.size();
    // A 100 KiB body is held with its lane unknown and counted in unsorted_; a 1 KiB query starts
    // without entering held_.
    if (bytes > kSortHereMaxBody) {
        auto held = std::make_shared<Held>(std::move(delivery));
        held_.push_back(held);
        held_bytes_ += bytes;
        ++unsorted_;
        sorting_.spawn(find_lane(std::move(held)));
    } else if (delivery_lane(delivery.body) == DeliveryLane::AtOnce) {
        start(queries_, std::move(delivery));
    } else {
        // Small deploys join the back of held_ too, so they never pass a large body before them
        // whose lane is still unknown.
        held_.push_back(std::make_shared<Held>(std::move(delivery), DeliveryLane::InTurn));
        held_bytes_ += bytes;
    }
    // A deploy taken while none runs and nothing waits before it starts here.
    advance();
    queries_.collect_finished();
    deploys_.collect_finished();
}

void DeliverySchedule::advance() {
    sorting_.collect_finished();
    // A query that waited only for its lane starts wherever it stands; a deploy keeps its place.
    for (auto it = held_.begin(); unsorted_ > 0 && it != held_.end();) {
        Held& h = **it;
        if (h.seen || !h.lane_known()) {
            ++it;
            continue;
        }
        // Marked before the branch so each entry lowers unsorted_ exactly once.
        h.seen = true;
        --unsorted_;
        if (h.known_lane() == DeliveryLane::InTurn) {
            ++it;
            continue;
        }
        // The bytes are subtracted before the body is moved out, while its size can still be read.
        held_bytes_ -= h.delivery.body.size();
        Delivery query = std::move(h.delivery);
        it = held_.erase(it);
        start(queries_, std::move(query));
    }
    // Only a seen front starts. With held_ = [large unsorted, deploy A], A waits; if the large one
    // proves AtOnce, the loop above erases it and A starts in this same call.
    if (deploys_.running() == 0 && !held_.empty() && held_.front()->seen) {
        const std::shared_ptr<Held> next = std::move(held_.front());
        held_.pop_front();
        held_bytes_ -= next->delivery.body.size();
        start(deploys_, std::move(next->delivery));
    }
}

// All three bounds must hold; with max_held 8 and 8 held, this is false even when no query runs.
bool DeliverySchedule::can_take() const {
    return queries_.running() < limits_.max_queries && held_.size() < limits_.max_held &&
           held_bytes_ < limits_.max_held_bytes;
}

std::size_t DeliverySchedule::size() const { return queries_.size() + deploys_.size() + held_.size(); }

asio::awaitable<void> DeliverySchedule::drain() {
    for (;;) {
        queries_.collect_finished();
        deploys_.collect_finished();
        // Advancing after collection lets a deploy waiting behind one that just ended start before
        // size is checked.
        advance();
        if (size() == 0) co_return;
        co_await bell_->wait();
    }
}

void DeliverySchedule::start(utils::TaskSet& set, Delivery delivery) {
    // With start_here_max at 64 KiB, a 10 KiB body starts Here and a 1 MiB body is Posted.
    const auto mode = delivery.body.size() <= limits_.start_here_max ? utils::TaskSet::Start::Here
                                                                     : utils::TaskSet::Start::Posted;
    set.spawn(handler_(std::move(delivery)), mode);
}

}  // namespace zelkor::amqp
