#pragma once
// The time a whole piece of host work may take, its commands and their undoing included: each
// command runs for what is left at most, so a program that hangs cannot stretch the work by its
// own time-out once per step.
//
// Once the process stops (utils::begin_stop), no work goes past the end of the stop window, and
// the part of the work that leaves time to its undoing (`leaving`) is over at once: what was cut
// by the stop spends the window putting the previous state back.

#include <algorithm>
#include <chrono>
#include <functional>

#include "utils/command.hpp"

namespace zelkor::utils {

class Deadline {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    // Ends `budget` from now; `now` reads the clock (tests hand in one of their own).
    explicit Deadline(std::chrono::nanoseconds budget, Now now = [] { return Clock::now(); })
        : now_(std::move(now)), budget_(budget), end_(now_() + std::chrono::duration_cast<Clock::duration>(budget)) {}

    std::chrono::nanoseconds budget() const { return budget_; }
    std::chrono::nanoseconds left() const {
        auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(end_ - now_());
        if (const auto stop = stop_deadline()) {
            if (ends_before_undoing_) return std::chrono::nanoseconds::zero();
            left = std::min(left, std::chrono::duration_cast<std::chrono::nanoseconds>(*stop - Clock::now()));
        }
        return std::max(std::chrono::nanoseconds::zero(), left);
    }
    bool passed() const { return left() == std::chrono::nanoseconds::zero(); }

    // The same clock, ending `reserve` earlier: for the part of the work that must leave time to
    // what follows it (the putting back after a failure).
    Deadline leaving(std::chrono::nanoseconds reserve) const {
        Deadline earlier = *this;
        earlier.end_ -= std::chrono::duration_cast<Clock::duration>(reserve);
        earlier.ends_before_undoing_ = true;
        return earlier;
    }

    // What one command may run: its own limit, or what is left when that is less.
    std::chrono::nanoseconds command_limit(std::chrono::nanoseconds own = kCommandTimeout) const {
        return std::min(own, left());
    }

private:
    Now now_;
    std::chrono::nanoseconds budget_;
    Clock::time_point end_;
    bool ends_before_undoing_ = false;  // made by leaving(): over once the process stops
};

}  // namespace zelkor::utils
