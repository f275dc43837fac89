#pragma once
// The queue behind a consumer: the client's thread puts events in, tasks on any executor take
// them out. StreamConsumer is the Consumer over it, used by the rabbitmq-c client and by fakes.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "amqp/client.hpp"
#include "amqp/completion.hpp"
#include "utils/async/doorbell.hpp"

namespace zelkor::amqp {

// A body up to this size has room in its stream whatever is unread (EventStream::has_room_for).
inline constexpr std::size_t kAlwaysRoomBody = 64u << 10;

class EventStream {
public:
    // Producer side, callable from any thread. After fail or end, nothing more is taken in.
    void push(Delivery delivery);
    void fail(Error error);  // the error, then the end
    void end();
    bool closed();
    // Whether the consumer side lags so far behind that the producer should stop taking more in:
    // `max_events` events or `max_bytes` bytes of bodies waiting.
    bool backlogged(std::size_t max_events, std::size_t max_bytes);
    // Whether the producer may begin to take in a body of `body_size` bytes: one of at most
    // kAlwaysRoomBody (those are bounded by backlogged's count of events), one that fits within
    // `max_bytes` beside the bodies not yet read, or any body when none is unread. A body counts
    // as unread from its push until its Delivery::consumer_room is let go, wherever it is then: still
    // here, taken out and waiting for its turn, or being read by its handler. A large body thus
    // waits in the socket while another is read, and large bodies never pile up between the
    // stream, the wait for their turn and their reading; a small request still passes.
    bool has_room_for(std::uint64_t body_size, std::size_t max_bytes);
    // Rings `bell` after every event put in from now on, and at once when one is waiting.
    void ring_on_event(std::shared_ptr<utils::Doorbell> bell);

    // Consumer side.
    std::optional<ConsumerEvent> try_next();
    asio::awaitable<void> ready();

private:
    void wake_locked(std::vector<std::shared_ptr<detail::Completion<Status>>>& out);
    void wake(std::vector<std::shared_ptr<detail::Completion<Status>>> waiters,
              const std::shared_ptr<utils::Doorbell>& bell);

    std::mutex mu_;
    std::deque<ConsumerEvent> events_;  // once closed, ends with a StreamEnded that is never taken out
    bool closed_ = false;
    std::size_t queued_bytes_ = 0;  // bodies of the deliveries waiting
    // The bodies of the deliveries whose consumer_room lives; written as those are let go, on any
    // thread.
    std::shared_ptr<std::atomic<std::size_t>> unread_bytes_ = std::make_shared<std::atomic<std::size_t>>(0);
    std::vector<std::shared_ptr<detail::Completion<Status>>> waiters_;
    std::shared_ptr<utils::Doorbell> bell_;
};

class StreamConsumer : public Consumer {
public:
    StreamConsumer(std::string tag, std::shared_ptr<EventStream> stream)
        : tag_(std::move(tag)), stream_(std::move(stream)) {}

    const std::string& tag() const override { return tag_; }
    std::optional<ConsumerEvent> try_next() override { return stream_->try_next(); }
    asio::awaitable<void> ready() override { return stream_->ready(); }
    bool ring_on_event(std::shared_ptr<utils::Doorbell> bell) override {
        stream_->ring_on_event(std::move(bell));
        return true;
    }

    const std::shared_ptr<EventStream>& stream() const { return stream_; }

private:
    std::string tag_;
    std::shared_ptr<EventStream> stream_;
};

}  // namespace zelkor::amqp
