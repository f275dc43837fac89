#pragma once
// How long the broker has been silent. AMQP 0-9-1 takes a peer that has sent no octet for two
// heartbeat intervals for gone, whatever the other direction is doing. The library keeps that
// rule only while it reads; the connection thread asks this clock while a write waits for room in
// the socket, when nobody reads what comes in.

#include <algorithm>
#include <chrono>
#include <cstddef>

namespace zelkor::amqp {

class BrokerSilence {
public:
    using Clock = std::chrono::steady_clock;

    // From `now` on, a silence of `limit` (twice the negotiated heartbeat) is a lost broker. A
    // zero limit: the broker sends no heartbeats, so no silence is too long.
    void start(std::chrono::milliseconds limit, Clock::time_point now) {
        limit_ = limit;
        heard_at_ = now;
        unread_ = 0;
    }

    // A frame came.
    void heard(Clock::time_point now) { heard_at_ = now; }
    // `unread` octets wait in the socket: more than at the last count means some came since.
    void count_unread(std::size_t unread, Clock::time_point now) {
        if (unread > unread_) heard_at_ = now;
        unread_ = unread;
    }
    // What waits in the socket is being read: the next count starts from nothing.
    void unread_taken() { unread_ = 0; }
    // The connection does not read for now (a consumer lags): what the broker sends may wait
    // unseen behind a full socket, so its silence counts only from when the reading goes on, as
    // the broker does for a connection it blocks.
    void count_silence_from(Clock::time_point now) { heard_at_ = now; }

    bool silent(Clock::time_point now) const { return limit_.count() > 0 && now - heard_at_ >= limit_; }

    // Until the silence is too long: zero once it is, max() without a limit.
    Clock::duration left(Clock::time_point now) const {
        if (limit_.count() <= 0) return Clock::duration::max();
        return std::max(heard_at_ + limit_ - now, Clock::duration::zero());
    }

    // While a write waits for room nobody reads, so the waiting counts the unread octets again this
    // often: a quarter of a heartbeat interval, so that a broker still talking is seen as such.
    // max() without a limit.
    Clock::duration count_period() const {
        if (limit_.count() <= 0) return Clock::duration::max();
        return limit_ / 8;  // the limit is two intervals
    }

    // The next count: a count period from now, but no later than the silence becomes too long.
    Clock::duration until_next_count(Clock::time_point now) const { return std::min(left(now), count_period()); }

private:
    std::chrono::milliseconds limit_{0};
    Clock::time_point heard_at_;
    std::size_t unread_ = 0;
};

}  // namespace zelkor::amqp
