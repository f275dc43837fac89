#include "utils/async/task_set.hpp"

#include <exception>
#include <list>
#include <utility>
#include <mutex>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "utils/async/doorbell.hpp"
#include "utils/async/unnest.hpp"
#include "utils/async/waiter.hpp"
#include "utils/log.hpp"

namespace zelkor::utils {

// Shared with the completion handlers, which run on the tasks' strands and may outlive the set.
struct TaskSet::Shared {
    struct Task {
        explicit Task(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)) {}

        // Every touch of the signal and of the coroutine's cancellation state happens here.
        asio::strand<asio::any_io_executor> strand;
        asio::cancellation_signal signal;
        bool finished = false;                               // under Shared::mu
        std::list<std::shared_ptr<Task>>::iterator position;  // in `running`, while not finished
    };
    using Waiter = detail::Waiter<>;

    mutable std::mutex mu;
    std::list<std::shared_ptr<Task>> running;
    std::size_t finished = 0;         // ended, not yet collected
    std::shared_ptr<Waiter> drainer;  // a drain waiting for the next task to end
    std::shared_ptr<Doorbell> bell;   // rung after every end
};

namespace {

// An abort ends a task with operation_aborted: that is the set's own doing, not a failure.
void log_task_exception(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& err) {
        if (err.code() == asio::error::operation_aborted) return;
        log::error(log::kUtils, "In-flight task ended with an exception: {}", err.what());
    } catch (const std::exception& err) {
        log::error(log::kUtils, "In-flight task ended with an exception: {}", err.what());
    } catch (...) {
        log::error(log::kUtils, "In-flight task ended with an exception: {}", "unknown exception");
    }
}

}  // namespace


TaskSet::TaskSet(asio::any_io_executor executor)
    : executor_(unnest(std::move(executor))), shared_(std::make_shared<Shared>()) {}

TaskSet::~TaskSet() { abort_all(); }

void TaskSet::spawn(asio::awaitable<void> task, Start start) {
    auto t = std::make_shared<Shared::Task>(executor_);
    {
        std::lock_guard lk(shared_->mu);
        t->position = shared_->running.insert(shared_->running.end(), t);
    }
    auto on_end = [shared = shared_, t](std::exception_ptr e) {
        if (e) log_task_exception(e);
        std::shared_ptr<Shared::Waiter> drainer;
        std::shared_ptr<Doorbell> bell;
        {
            std::lock_guard lk(shared->mu);
            t->finished = true;
            shared->running.erase(t->position);
            ++shared->finished;
            drainer = std::move(shared->drainer);
            bell = shared->bell;
        }
        if (drainer) drainer->complete({});
        if (bell) bell->ring();
    };
    // A dispatched task runs on the spawner's stack up to its first suspension when the spawner
    // runs on a thread of the runtime.
    if (start == Start::Here) {
        asio::co_spawn(t->strand, std::move(task), asio::bind_cancellation_slot(t->signal.slot(), std::move(on_end)));
        return;
    }
    asio::post(t->strand, [t, task = std::move(task), on_end = std::move(on_end)]() mutable {
        asio::co_spawn(t->strand, std::move(task), asio::bind_cancellation_slot(t->signal.slot(), std::move(on_end)));
    });
}

std::size_t TaskSet::size() const {
    std::lock_guard lk(shared_->mu);
    return shared_->running.size() + shared_->finished;
}

std::size_t TaskSet::running() const {
    std::lock_guard lk(shared_->mu);
    return shared_->running.size();
}

std::size_t TaskSet::collect_finished() {
    std::lock_guard lk(shared_->mu);
    return std::exchange(shared_->finished, 0);
}

asio::awaitable<void> TaskSet::drain() {
    for (;;) {
        collect_finished();
        if (empty()) co_return;
        co_await wait_for_a_task_to_end();
    }
}

asio::awaitable<void> TaskSet::wait_for_a_task_to_end() {
    using Waiter = Shared::Waiter;
    return asio::async_initiate<const asio::use_awaitable_t<>&, Waiter::Signature>(
        [shared = shared_](auto handler) {
            auto waiter = Waiter::create(std::move(handler));
            waiter->on_cancel([weak_shared = std::weak_ptr<Shared>(shared), weak = std::weak_ptr<Waiter>(waiter)] {
                auto s = weak_shared.lock();
                auto w = weak.lock();
                if (!s || !w) return;
                {
                    std::lock_guard lk(s->mu);
                    if (s->drainer != w) return;  // already woken
                    s->drainer.reset();
                }
                w->complete(asio::error::operation_aborted);
            });
            std::unique_lock lk(shared->mu);
            if (shared->running.empty() || shared->finished != 0) {
                lk.unlock();
                waiter->complete({});
                return;
            }
            shared->drainer = std::move(waiter);
        },
        asio::use_awaitable);
}

void TaskSet::ring_on_end(std::shared_ptr<Doorbell> bell) {
    std::lock_guard lk(shared_->mu);
    shared_->bell = std::move(bell);
}

void TaskSet::abort_all() {
    std::vector<std::shared_ptr<Shared::Task>> running;
    {
        std::lock_guard lk(shared_->mu);
        running.assign(shared_->running.begin(), shared_->running.end());
    }
    // The signal may only be emitted on the task's strand: the task's coroutine attaches and
    // detaches its cancellation handlers there.
    for (auto& t : running) {
        asio::post(t->strand, [shared = shared_, t] {
            {
                std::lock_guard lk(shared->mu);
                if (t->finished) return;
            }
            t->signal.emit(asio::cancellation_type::terminal);
        });
    }
}

}  // namespace zelkor::utils
