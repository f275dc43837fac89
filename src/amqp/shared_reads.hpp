#pragma once
// One blocking read shared by the concurrent queries of one kind. A query that comes while a read
// runs joins the next one, which starts when the running one ends; every query of a read gets its
// outcome. Each query hands over what it holds (its share of deploy_lock), kept until the read it
// joined has ended: a deploy then waits for the running read and the one gathered behind it,
// however many queries are in flight, instead of one host listing per query. A read never starts
// before a query that joins it came, so no query is answered from a listing older than itself.
// What a read gives (the listings as read) is shared by its queries, and so is what is built from
// it (SharedBuild): one parse and one reply text for every query of the read, built under one share
// of the reply budget taken once the size of what was read is known and no lock is held any more,
// at the turn of the read's first query (the read is told it: its queries are all in by then).

#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <tl/expected.hpp>

#include "amqp/rpc.hpp"
#include "utils/async/runtime.hpp"
#include "utils/async/waiter.hpp"

namespace zelkor::amqp {

// What the queries of one read build from it, built once: the first query to ask builds it, the
// others wait for it and share it. A builder that fails with an exception or is aborted hands its
// turn to the next query still waiting, which builds it in its place; an aborted waiter stops
// waiting at once. The queries keep the object alive while they ask (it lives with their read).
template <class Value>
class SharedBuild {
public:
    SharedBuild() = default;
    SharedBuild(const SharedBuild&) = delete;
    SharedBuild& operator=(const SharedBuild&) = delete;

    // Whether the value has been built: a query that comes now would be answered from a build that
    // began before it.
    bool built() const {
        std::lock_guard lk(mu_);
        return value_ != nullptr;
    }

    // The value, built by `make` (called without arguments, an awaitable of Value) when this query
    // is the first to ask or the one a failed builder handed its turn to.
    template <class Make>
    boost::asio::awaitable<std::shared_ptr<const Value>> get(Make make) {
        std::shared_ptr<const Value> built;
        if (!take_value_or_turn(built)) {
            auto waiting = wait_for_value_or_turn();
            built = co_await std::move(waiting);
        }
        if (built) co_return built;
        Turn turn(*this);
        auto making = make();
        built = std::make_shared<const Value>(co_await std::move(making));
        turn.done(built);
        co_return built;
    }

private:
    using Waiter = utils::detail::Waiter<std::shared_ptr<const Value>>;

    // The builder's turn: given back to the next waiting query unless done.
    class Turn {
    public:
        explicit Turn(SharedBuild& owner) : owner_(&owner) {}
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        ~Turn() {
            if (owner_) owner_->hand_over();
        }
        void done(const std::shared_ptr<const Value>& built) { std::exchange(owner_, nullptr)->finish(built); }

    private:
        SharedBuild* owner_;
    };

    // Without waiting: true with `built` set when the value is built, true with `built` null when
    // it is this query's turn to build it; false while another query builds it.
    bool take_value_or_turn(std::shared_ptr<const Value>& built) {
        std::lock_guard lk(mu_);
        built = value_;
        if (built) return true;
        if (building_) return false;
        building_ = true;
        return true;
    }

    // Completes at once with the value when it is built, or with null when it is this query's turn
    // to build it; else waits for either. A plain function, not a coroutine: see utils/async/waiter.hpp.
    boost::asio::awaitable<std::shared_ptr<const Value>> wait_for_value_or_turn() {
        namespace asio = boost::asio;
        return asio::async_initiate<const asio::use_awaitable_t<>&, typename Waiter::Signature>(
            [this](auto handler) {
                auto waiter = Waiter::create(std::move(handler));
                waiter->on_cancel([weak = std::weak_ptr<Waiter>(waiter)] {
                    if (auto w = weak.lock()) w->complete(asio::error::operation_aborted, nullptr);
                });
                std::shared_ptr<const Value> built;
                {
                    std::lock_guard lk(mu_);
                    if (!value_ && building_) {
                        waiters_.push_back(std::move(waiter));
                        return;
                    }
                    built = value_;
                    if (!built) building_ = true;
                }
                waiter->complete({}, std::move(built));
            },
            asio::use_awaitable);
    }

    void finish(const std::shared_ptr<const Value>& built) {
        std::vector<std::shared_ptr<Waiter>> waiting;
        {
            std::lock_guard lk(mu_);
            value_ = built;
            building_ = false;
            waiting.swap(waiters_);
        }
        for (auto& w : waiting) w->complete({}, built);
    }

    // The first query still waiting builds in place of the one that gave up; none: the next to ask.
    void hand_over() noexcept {
        std::lock_guard lk(mu_);
        while (!waiters_.empty()) {
            auto next = std::move(waiters_.front());
            waiters_.erase(waiters_.begin());
            // Completing only defers the waiter's handler: nothing runs under this lock.
            if (next->complete({}, nullptr)) return;
        }
        building_ = false;
    }

    mutable std::mutex mu_;
    bool building_ = false;
    std::shared_ptr<const Value> value_;
    std::vector<std::shared_ptr<Waiter>> waiters_;
};

// The build the queries of one kind join while it runs: a query that comes while one has not been
// built yet joins it and is answered with it (SharedBuild: the first to ask builds it, a failed
// builder hands its turn on); one that comes after it was built opens the next. For a read that
// never waits for a lock and whose input only grows at its end (an append-only file read up to its
// size when opened), so that every query that comes while it runs can share it.
template <class Value>
class RunningBuilds {
public:
    RunningBuilds() = default;
    RunningBuilds(const RunningBuilds&) = delete;
    RunningBuilds& operator=(const RunningBuilds&) = delete;

    std::shared_ptr<SharedBuild<Value>> join() {
        std::lock_guard lk(mu_);
        auto running = running_.lock();
        if (!running || running->built()) {
            running = std::make_shared<SharedBuild<Value>>();
            running_ = running;
        }
        return running;
    }

private:
    std::mutex mu_;
    // Not kept past its queries: what it built goes with the last of them.
    std::weak_ptr<SharedBuild<Value>> running_;
};

template <class Value>
class SharedReads {
public:
    using Outcome = tl::expected<Value, RpcError>;
    // Given the earliest turn (ReplyTurn) of the queries that joined the read.
    using Read = std::function<Outcome(std::uint64_t first_turn)>;
    using Prepare = std::function<boost::asio::awaitable<std::shared_ptr<void>>(std::uint64_t first_turn)>;

    SharedReads() = default;
    SharedReads(const SharedReads&) = delete;
    SharedReads& operator=(const SharedReads&) = delete;

    // Joins the next read, handing over `keep`, at the query's `turn`; `read` is what runs when this
    // query opens that read (the queries of one kind read alike), after `prepare` when one is given:
    // awaited when the read's turn has come, before it starts, what it gives kept until the read has
    // ended (what the read needs that its queries must not hold while they wait: a share of the
    // reply budget, a lock taken without holding the share while it is waited for). Both are given
    // the earliest turn (ReplyTurn) of the queries that joined the read. A read or a prepare that
    // throws gives "Task join error: {}". An aborted query stops waiting at once; what it handed
    // over stays until the read has ended. A plain function, not a coroutine: see
    // utils/async/waiter.hpp.
    boost::asio::awaitable<std::shared_ptr<const Outcome>> join(Read read, std::shared_ptr<void> keep,
                                                                std::uint64_t turn, Prepare prepare = {}) {
        namespace asio = boost::asio;
        return asio::async_initiate<const asio::use_awaitable_t<>&, typename Waiter::Signature>(
            [this, turn](auto handler, Read r, std::shared_ptr<void> k, Prepare p) {
                const auto executor = asio::get_associated_executor(handler);
                auto& pool = utils::detail::blocking_pool_of(executor);
                auto waiter = Waiter::create(std::move(handler));
                waiter->on_cancel([weak = std::weak_ptr<Waiter>(waiter)] {
                    if (auto w = weak.lock()) w->complete(asio::error::operation_aborted, nullptr);
                });
                std::shared_ptr<Round> opened;
                {
                    std::lock_guard lk(mu_);
                    if (!next_) {
                        next_ = std::make_shared<Round>();
                        next_->read = std::move(r);
                        next_->prepare = std::move(p);
                        next_->executor = executor;
                        next_->first_turn = turn;
                    }
                    next_->first_turn = std::min(next_->first_turn, turn);
                    next_->waiters.push_back(std::move(waiter));
                    next_->kept.push_back(std::move(k));
                    if (!running_) {
                        running_ = true;
                        opened = std::exchange(next_, nullptr);
                    }
                }
                if (opened) start(pool, std::move(opened));
            },
            asio::use_awaitable, std::move(read), std::move(keep), std::move(prepare));
    }

private:
    using Waiter = utils::detail::Waiter<std::shared_ptr<const Outcome>>;

    struct Round {
        Read read;
        Prepare prepare;
        boost::asio::any_io_executor executor;
        std::uint64_t first_turn = 0;
        std::vector<std::shared_ptr<Waiter>> waiters;
        std::vector<std::shared_ptr<void>> kept;
    };

    static Outcome join_error(const std::exception_ptr& ep) { return tl::unexpected(RpcError::task_join_error(ep)); }

    void start(utils::BlockingPool& pool, std::shared_ptr<Round> round) {
        if (round->prepare) {
            start_prepared(pool, std::move(round));
            return;
        }
        post_read(pool, std::move(round));
    }

    // The prepare step on a strand of its own, then the read.
    void start_prepared(utils::BlockingPool& pool, std::shared_ptr<Round> round) {
        namespace asio = boost::asio;
        auto preparing = [this, &pool, round]() -> asio::awaitable<void> {
            std::exception_ptr failed;
            try {
                auto prepare = std::exchange(round->prepare, nullptr);
                auto prepared = prepare(round->first_turn);
                std::shared_ptr<void> kept = co_await std::move(prepared);
                round->kept.push_back(std::move(kept));
            } catch (...) {
                failed = std::current_exception();
            }
            if (failed) {
                finish(pool, *round, join_error(failed));
                co_return;
            }
            post_read(pool, round);
        };
        try {
            asio::co_spawn(asio::make_strand(round->executor), std::move(preparing), asio::detached);
        } catch (...) {
            finish(pool, *round, join_error(std::current_exception()));
        }
    }

    void post_read(utils::BlockingPool& pool, std::shared_ptr<Round> round) {
        try {
            pool.post([this, &pool, round] {
                Outcome outcome;
                try {
                    outcome = round->read(round->first_turn);
                } catch (...) {
                    outcome = join_error(std::current_exception());
                }
                finish(pool, *round, std::move(outcome));
            });
        } catch (...) {
            finish(pool, *round, join_error(std::current_exception()));
        }
    }

    // Opens the read gathered meanwhile, gives up what the queries of this one handed over (the
    // last share may keep the state, and this object, alive: nothing here is touched after it),
    // then answers them, as a blocking job releases what travels with it before its caller resumes.
    void finish(utils::BlockingPool& pool, Round& round, Outcome outcome) {
        std::shared_ptr<Round> opened;
        {
            std::lock_guard lk(mu_);
            opened = std::exchange(next_, nullptr);
            running_ = opened != nullptr;
        }
        if (opened) start(pool, std::move(opened));
        round.kept.clear();
        // The last query gets this thread's hold on the outcome: what the outcome holds (a share
        // of the reply budget) goes with the queries, not later, with this thread, after they
        // were answered.
        auto shared = std::make_shared<const Outcome>(std::move(outcome));
        auto waiters = std::exchange(round.waiters, {});
        for (std::size_t i = 0; i < waiters.size(); ++i) {
            waiters[i]->complete({}, i + 1 == waiters.size() ? std::move(shared) : shared);
        }
    }

    std::mutex mu_;
    bool running_ = false;         // a read has been handed to the pool and has not finished
    std::shared_ptr<Round> next_;  // the read gathering its queries, not started yet
};

}  // namespace zelkor::amqp
