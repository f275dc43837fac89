#pragma once
// The time a piece of host work may take: each command runs for what is left at most, so a
// program that hangs cannot stretch the work by its own time-out once per step.
//
// Step-by-step work (a routes deploy, an HA apply, their restores at start-up) is given time in
// proportion to the commands it runs (CommandBudget): its forward steps get one deadline, and the
// putting back after a failure gets one of its own, sized by what it has to run, so a failure
// late in a long deploy still leaves the putting back its whole time.
//
// Once the process stops (utils::begin_stop), no work goes past the end of the stop window, and
// the forward steps (cut_at_stop) are over at once: what was cut by the stop spends the window
// putting the previous state back.
//
// A wait for something on the host (a reload to take, a process to end) is a Deadline of its own
// length (over(), pause()), so that it too ends with the stop window.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>

#include "utils/command.hpp"

namespace zelkor::utils {

// No command is started with less time than this: one cut before a loaded host has even run it
// tells nothing, and its error would read as timed out after no time at all.
inline constexpr std::chrono::seconds kLeastCommandTime{1};

class Deadline {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    static Clock::time_point steady_now() { return Clock::now(); }

    // Ends `budget` from now; `now` reads the clock (tests hand in one of their own).
    explicit Deadline(std::chrono::nanoseconds budget, Now now = steady_now)
        : now_(std::move(now)), budget_(budget), start_(now_()),
          end_(start_ + std::chrono::duration_cast<Clock::duration>(budget)) {}

    std::chrono::nanoseconds budget() const { return budget_; }
    // The time the work had: from its start to the end that comes first, its own or the stop's
    // (its beginning for forward steps, the end of its window for the rest). What an error says
    // the work did not end within.
    std::chrono::nanoseconds had() const {
        auto had = budget_;
        const auto cut = cut_at_stop_ ? stop_begun() : stop_deadline();
        if (cut) {
            // The stop's time is the process's clock; the start is on this deadline's own.
            const auto until_cut = std::chrono::duration_cast<std::chrono::nanoseconds>(*cut - Clock::now());
            had = std::min(had, std::chrono::duration_cast<std::chrono::nanoseconds>(now_() - start_) + until_cut);
        }
        return std::max(std::chrono::nanoseconds::zero(), had);
    }
    // had() in whole seconds, for a text: rounded up, so that work cut a moment short of a whole
    // number of seconds is not said to have had one less.
    std::int64_t had_seconds() const { return std::chrono::ceil<std::chrono::seconds>(had()).count(); }
    std::chrono::nanoseconds left() const {
        auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(end_ - now_());
        if (const auto stop = stop_deadline()) {
            if (cut_at_stop_) return std::chrono::nanoseconds::zero();
            left = std::min(left, std::chrono::duration_cast<std::chrono::nanoseconds>(*stop - Clock::now()));
        }
        return std::max(std::chrono::nanoseconds::zero(), left);
    }
    // Too little is left to start another command.
    bool passed() const { return left() < kLeastCommandTime; }
    // Nothing is left: a wait for something on the host gives up.
    bool over() const { return left() == std::chrono::nanoseconds::zero(); }
    // Sleeps one `poll` of a wait, or what is left when that is less.
    void pause(std::chrono::nanoseconds poll) const { std::this_thread::sleep_for(std::min(poll, left())); }

    // The same deadline, over at once when the process begins to stop: for the steps that change
    // the host, so that what a stop cuts spends the window putting the previous state back.
    Deadline cut_at_stop() const {
        Deadline cut = *this;
        cut.cut_at_stop_ = true;
        return cut;
    }

    // What one command may run: its own limit, or what is left when that is less.
    std::chrono::nanoseconds command_limit(std::chrono::nanoseconds own = kCommandTimeout) const {
        return std::min(own, left());
    }

private:
    Now now_;
    std::chrono::nanoseconds budget_;
    Clock::time_point start_;
    Clock::time_point end_;
    bool cut_at_stop_ = false;
};

// What one command of step-by-step host work counts for. route and ifconfig answer in a few
// milliseconds; on a host under heavy load they have been seen to take most of a second each, and
// twice that leaves room for it. A program that hangs at every call still ends the work in
// proportion to its size.
inline constexpr std::chrono::seconds kTimePerCommand{2};
// Work of a few commands may take what two of them may at their own time-out: a short deploy is
// not cut where a single slow command would not be, and one program that hangs to its limit still
// leaves the rest of the work time to run.
inline constexpr std::chrono::seconds kLeastWorkTime = 2 * kCommandTimeout;
// Whatever its size, work ends within this: it bounds how long one deploy holds its lock and keeps
// its caller waiting. Lists of several thousand routes replacing as many (some 10,000 commands)
// fit at a tenth of a second a command; a host slower than that is not working, and the deploy
// puts back what it changed and fails.
inline constexpr std::chrono::minutes kWorkCeiling{20};

// Deadlines sized by the commands the work runs: kTimePerCommand each, no less than
// kLeastWorkTime, no more than kWorkCeiling.
class CommandBudget {
public:
    explicit CommandBudget(Deadline::Now now = Deadline::steady_now) : now_(std::move(now)) {}

    static std::chrono::nanoseconds for_commands(std::size_t commands) {
        const auto ceiling = std::chrono::nanoseconds(kWorkCeiling);
        const auto per = std::chrono::nanoseconds(kTimePerCommand);
        if (commands >= static_cast<std::size_t>(ceiling / per)) return ceiling;
        return std::max<std::chrono::nanoseconds>(per * static_cast<std::int64_t>(commands), kLeastWorkTime);
    }
    // For forward steps that run `commands` commands from now; over at once when a stop begins.
    Deadline forward(std::size_t commands) const { return Deadline(for_commands(commands), now_).cut_at_stop(); }
    // For putting back, with `commands` commands from now: time of its own, within the stop window
    // once a stop has begun.
    Deadline put_back(std::size_t commands) const { return Deadline(for_commands(commands), now_); }

private:
    Deadline::Now now_;
};

}  // namespace zelkor::utils
