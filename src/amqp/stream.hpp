#pragma once
// The queue behind a consumer: the client's thread puts events in, tasks on any executor take
// them out. StreamConsumer is the Consumer over it, used by the rabbitmq-c client and by fakes.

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
