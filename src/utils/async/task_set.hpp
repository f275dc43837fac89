#pragma once
// A set of running tasks owned by one loop. Each task runs on its own strand with its own
// cancellation signal; aborting emits terminal cancellation, so the task stops at its next
// suspension point. Dropping the set aborts every task still running. Nothing a task throws
// escapes: the exception is logged (an abort is not) and dropped.
//
// A spawned task is queued for a thread of the executor, so the spawner goes on at once, unless
// the spawner asks to run it itself up to its first suspension. A set made on an executor of an io_context (a strand, such as the
// loop's own executor) runs its tasks beside that executor, on strands of the io_context itself:
// nested in the loop's strand they would all take turns with the loop and with each other.
//
// Every operation costs the same however many tasks the set holds: a task leaves the running
// list by itself when it ends, and only its count waits for collection.

#include <cstddef>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace zelkor::utils {

namespace asio = boost::asio;

class Doorbell;

class TaskSet {
public:
    explicit TaskSet(asio::any_io_executor executor);
    ~TaskSet();

    TaskSet(const TaskSet&) = delete;
    TaskSet& operator=(const TaskSet&) = delete;

    // Posted: queued for a thread of the executor. Here: run on the calling thread up to the
    // task's first suspension when that thread runs the executor (queued otherwise), which saves
    // a hand-over between threads but keeps the caller meanwhile.
    enum class Start { Posted, Here };

    void spawn(asio::awaitable<void> task, Start start = Start::Posted);

    // Tasks not yet collected, finished ones included.
    std::size_t size() const;
    bool empty() const { return size() == 0; }

    // Tasks still running.
    std::size_t running() const;

    // Forgets the tasks that have finished, without waiting; gives how many they were.
    std::size_t collect_finished();

    // Completes when a task has ended since the last collection (at once when one has, or when
    // none is running).
    asio::awaitable<void> wait_for_a_task_to_end();

    // Collects the tasks as they finish until the set is empty. Cancelling the wait leaves the
    // tasks running.
    asio::awaitable<void> drain();

    // Rings `bell` whenever a task has ended, once the set counts it as ended: a loop that waits
    // for other things too waits on one bell for all of them.
    void ring_on_end(std::shared_ptr<Doorbell> bell);

    // Emits terminal cancellation to every task still running. They stay in the set until they
    // have ended and are collected.
    void abort_all();

private:
    struct Shared;

    asio::any_io_executor executor_;
    std::shared_ptr<Shared> shared_;
};

}  // namespace zelkor::utils
