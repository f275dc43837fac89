/*
 * EventStream hands a consumer its events across threads. push, fail and end append to a queue
 * under mu_, take the whole waiter list while still locked, then complete those waiters and ring
 * the doorbell after the lock is released. try_next and ready are the taking side, and
 * Consumer::next combines them. Bytes are counted twice: queued_bytes_ covers bodies still in the
 * queue, and the shared unread_bytes_ covers bodies whose Delivery::consumer_room is still held,
 * wherever that Delivery now is.
 */
#include "amqp/stream.hpp"

#include <algorithm>

namespace zelkor::amqp {

// ready can return while another taker empties the queue first, so the loop tries again instead of
// assuming an event is there.
asio::awaitable<ConsumerEvent> Consumer::next() {
    for (;;) {
        if (auto event = try_next()) co_return std::move(*event);
        co_await ready();
    }
}

// The waiters leave the stream under mu_, and each waiter is woken exactly once, by wake, after
// the lock is released.
void EventStream::wake_locked(std::vector<std::shared_ptr<detail::Completion<Status>>>& out) {
    out.swap(waiters_);
}

void EventStream::wake(std::vector<std::shared_ptr<detail::Completion<Status>>> waiters,
                       const std::shared_ptr<utils::Doorbell>& bell) {
    for (auto& w : waiters) w->complete(Status{});
    if (bell) bell->ring();
}

// If events were queued before the bell was installed, it rings at once; otherwise a consumer
// would wait for a push that already happened.
void EventStream::ring_on_event(std::shared_ptr<utils::Doorbell> bell) {
    bool waiting = false;
    {
        std::lock_guard lock(mu_);
        bell_ = bell;
        waiting = !events_.empty();
    }
    if (waiting && bell) bell->ring();
}

void EventStream::push(Delivery delivery) {
    std::vector<std::shared_ptr<detail::Completion<Status>>> waiters;
    std::shared_ptr<utils::Doorbell> bell;
    {
        std::lock_guard lock(mu_);
        if (closed_) return;
        const std::size_t bytes = delivery.body.size();
        queued_bytes_ += bytes;
        unread_bytes_->fetch_add(bytes);
        // The deleter of this null pointer runs when the last copy of consumer_room goes. It holds
        // the counter by shared_ptr, so it still works after the stream is gone. For example, a
        // 100000-byte body adds 100000 to both counters; try_next takes it off queued_bytes_ only.
        delivery.consumer_room = std::shared_ptr<const void>(nullptr, [bytes, unread = unread_bytes_](const void*) {
            unread->fetch_sub(bytes);
        });
        events_.emplace_back(std::move(delivery));
        wake_locked(waiters);
        bell = bell_;
    }
    wake(std::move(waiters), bell);
}

void EventStream::fail(Error error) {
    std::vector<std::shared_ptr<detail::Completion<Status>>> waiters;
    std::shared_ptr<utils::Doorbell> bell;
    {
        std::lock_guard lock(mu_);
        // Only the first fail or end counts; later calls change nothing.
        if (closed_) return;
        closed_ = true;
        events_.emplace_back(std::move(error));
        events_.emplace_back(StreamEnded{});
        wake_locked(waiters);
        bell = bell_;
    }
    wake(std::move(waiters), bell);
}

void EventStream::end() {
    std::vector<std::shared_ptr<detail::Completion<Status>>> waiters;
    std::shared_ptr<utils::Doorbell> bell;
    {
        std::lock_guard lock(mu_);
        if (closed_) return;
        closed_ = true;
        events_.emplace_back(StreamEnded{});
        wake_locked(waiters);
        bell = bell_;
    }
    wake(std::move(waiters), bell);
}

bool EventStream::closed() {
    std::lock_guard lock(mu_);
    return closed_;
}

bool EventStream::backlogged(std::size_t max_events, std::size_t max_bytes) {
    std::lock_guard lock(mu_);
    return events_.size() >= max_events || queued_bytes_ >= max_bytes;
}

// The counter is read without mu_. With max_bytes 1 MiB and 900 KiB unread, a 100 KiB body passes,
// a 200 KiB one waits, and a 64 KiB one always passes.
bool EventStream::has_room_for(std::uint64_t body_size, std::size_t max_bytes) {
    const std::size_t unread = unread_bytes_->load();
    return unread == 0 || body_size <= kAlwaysRoomBody || unread + body_size <= max_bytes;
}

std::optional<ConsumerEvent> EventStream::try_next() {
    std::lock_guard lock(mu_);
    if (events_.empty()) return std::nullopt;
    // The end marker is returned but left in place, so every later call also sees it.
    if (std::holds_alternative<StreamEnded>(events_.front())) return StreamEnded{};
    ConsumerEvent event = std::move(events_.front());
    events_.pop_front();
    if (const auto* d = std::get_if<Delivery>(&event)) queued_bytes_ -= d->body.size();
    return event;
}

asio::awaitable<void> EventStream::ready() {
    {
        std::lock_guard lock(mu_);
        if (!events_.empty()) co_return;
    }
    // The check is repeated under mu_ because a push may land between the first check and
    // registration; otherwise that push would have taken the waiters before this one joined, and
    // it would never wake.
    auto wait = detail::await_completion<Status>([this](std::shared_ptr<detail::Completion<Status>> waiter) {
        {
            std::lock_guard lock(mu_);
            if (events_.empty()) {
                // Waiters given up by cancelled waits would otherwise pile up on an idle stream.
                std::erase_if(waiters_, [](const auto& w) { return !w->pending(); });
                waiters_.push_back(std::move(waiter));
                return;
            }
        }
        waiter->complete(Status{});
    });
    co_await std::move(wait);
}

}  // namespace zelkor::amqp
