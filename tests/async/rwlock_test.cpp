/*
 * Checks the queue order of the coroutine read-write lock: readers share it, a waiting writer
 * holds back later readers, and the run of readers at the head of the queue is granted together.
 * Cancelled waiters must leave no trace. Each request runs as its own coroutine on a local
 * io_context, and settle runs every ready handler. A guard is released by resetting the stored
 * value. Guard moves, a release from another thread and the typed wrapper that gives readers a
 * const view are checked too.
 */
#include "utils/async/rwlock.hpp"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"

namespace zelkor::utils {
namespace {

using fixtures::settle;
using fixtures::start;
using Reader = std::shared_ptr<fixtures::Started<AsyncRwLockReadGuard>>;
using Writer = std::shared_ptr<fixtures::Started<AsyncRwLockWriteGuard>>;

// True only when the coroutine has ended with a guard that still owns the lock, so an aborted
// request, a pending one or a guard that was moved out all give false.
template <class S>
bool holds(const S& s) {
    return s->done && s->value && s->value->owns_lock();
}

TEST(AsyncRwLock, WaitingWriterHoldsBackLaterReaders) {
    asio::io_context ctx;
    AsyncRwLock lock;
    Reader r1 = start(ctx, lock.read());
    Reader r2 = start(ctx, lock.read());
    // settle runs only the handlers that are already ready, so both readers get the lock without
    // any timing involved.
    settle(ctx);
    ASSERT_TRUE(holds(r1) && holds(r2)) << "readers share the lock";

    Writer w = start(ctx, lock.write());
    // late is queued after the writer, and the try_read below shows that a waiting writer also
    // refuses non-blocking reads even though only readers hold the lock.
    Reader late = start(ctx, lock.read());
    settle(ctx);
    EXPECT_FALSE(w->done);
    EXPECT_FALSE(late->done) << "a reader arriving after a waiting writer must wait";
    EXPECT_FALSE(lock.try_read().has_value());

    // Dropping one of the two readers is not enough; the writer is granted only once no reader is
    // left.
    r1->value.reset();
    settle(ctx);
    EXPECT_FALSE(w->done);
    r2->value.reset();
    settle(ctx);
    ASSERT_TRUE(holds(w));
    EXPECT_FALSE(late->done);

    w->value.reset();
    settle(ctx);
    EXPECT_TRUE(holds(late));
}

TEST(AsyncRwLock, WriterBesideAStreamOfReaders) {
    asio::io_context ctx;
    AsyncRwLock lock;
    std::vector<Reader> early;
    std::vector<Reader> late;
    // Four readers take the lock before the writer arrives.
    for (int i = 0; i < 4; ++i) early.push_back(start(ctx, lock.read()));
    settle(ctx);
    Writer w = start(ctx, lock.write());
    settle(ctx);

    // Each reader holding the lock when the writer came leaves as a new one arrives.
    for (auto& r : early) {
        // Each new reader queues behind the writer, so the reader count falls from four to zero
        // and the writer is not starved by the stream.
        late.push_back(start(ctx, lock.read()));
        settle(ctx);
        EXPECT_FALSE(w->done);
        r->value.reset();
        settle(ctx);
    }
    ASSERT_TRUE(holds(w)) << "the writer goes as soon as the readers before it have left";
    for (auto& r : late) EXPECT_FALSE(r->done);

    w->value.reset();
    settle(ctx);
    for (auto& r : late) EXPECT_TRUE(holds(r)) << "the readers behind the writer enter together";
}

TEST(AsyncRwLock, ReadersAtTheHeadAreGrantedTogether) {
    asio::io_context ctx;
    AsyncRwLock lock;
    // The queue behind w1 becomes r1, r2, w2, r3, so releasing w1 grants r1 and r2 together but
    // stops at w2, and r3 waits even though it is a reader.
    Writer w1 = start(ctx, lock.write());
    settle(ctx);
    ASSERT_TRUE(holds(w1));

    Reader r1 = start(ctx, lock.read());
    Reader r2 = start(ctx, lock.read());
    Writer w2 = start(ctx, lock.write());
    Reader r3 = start(ctx, lock.read());
    settle(ctx);

    w1->value.reset();
    settle(ctx);
    EXPECT_TRUE(holds(r1));
    EXPECT_TRUE(holds(r2));
    EXPECT_FALSE(w2->done);
    EXPECT_FALSE(r3->done);

    r1->value.reset();
    r2->value.reset();
    settle(ctx);
    ASSERT_TRUE(holds(w2));
    EXPECT_FALSE(r3->done);

    w2->value.reset();
    settle(ctx);
    EXPECT_TRUE(holds(r3));
}

TEST(AsyncRwLock, CancelledWritersAndReadersLeaveTheQueue) {
    asio::io_context ctx;
    AsyncRwLock lock;
    Reader holder = start(ctx, lock.read());
    Writer w = start(ctx, lock.write());
    Reader behind = start(ctx, lock.read());
    settle(ctx);
    ASSERT_TRUE(holds(holder));
    ASSERT_FALSE(behind->done);

    // With the writer gone, nothing stands between the reader and the readers holding the lock.
    w->abort();
    settle(ctx);
    EXPECT_TRUE(w->aborted());
    EXPECT_TRUE(holds(behind));

    // r queues behind w2 and is aborted; the try_write at the end shows that it kept no share of
    // the lock.
    Writer w2 = start(ctx, lock.write());
    Reader r = start(ctx, lock.read());
    settle(ctx);
    r->abort();
    settle(ctx);
    EXPECT_TRUE(r->aborted());

    holder->value.reset();
    behind->value.reset();
    settle(ctx);
    ASSERT_TRUE(holds(w2));
    w2->value.reset();
    EXPECT_TRUE(lock.try_write().has_value()) << "no cancelled waiter may keep a share of the lock";
}

TEST(AsyncRwLock, GuardMoves) {
    AsyncRwLock lock;
    auto r = lock.try_read();
    ASSERT_TRUE(r);
    // Moving a guard empties the source while the lock stays held exactly once, as the failing
    // try_write shows.
    AsyncRwLockReadGuard moved(std::move(*r));
    EXPECT_FALSE(r->owns_lock());
    EXPECT_TRUE(moved.owns_lock());
    EXPECT_FALSE(lock.try_write().has_value());

    // Assigning an empty guard releases the read lock that moved held.
    moved = AsyncRwLockReadGuard();
    auto w = lock.try_write();
    ASSERT_TRUE(w);
    AsyncRwLockWriteGuard wmoved;
    wmoved = std::move(*w);
    EXPECT_FALSE(lock.try_read().has_value());
    wmoved.unlock();
    EXPECT_TRUE(lock.try_read().has_value());
}

TEST(AsyncRwLock, WriteGuardReleasedOnAnotherThreadWakesReaders) {
    asio::io_context ctx;
    AsyncRwLock lock;
    Writer w = start(ctx, lock.write());
    Reader r1 = start(ctx, lock.read());
    Reader r2 = start(ctx, lock.read());
    settle(ctx);
    ASSERT_TRUE(holds(w));

    // The guard is moved out of the coroutine's result into a thread that unlocks it; run_until is
    // needed because the readers resume on ctx, which only the test thread runs.
    std::thread([g = std::move(*w->value)]() mutable { g.unlock(); }).join();
    ASSERT_TRUE(fixtures::run_until(ctx, [&] { return r1->done && r2->done; }));
    EXPECT_TRUE(holds(r1) && holds(r2));
}

TEST(AsyncRwLockOf, ReadersSeeWhatTheWriterLeft) {
    asio::io_context ctx;
    // data starts as v1, the writer changes it through its guard, and the reader queued behind
    // sees v2 only after that guard is released.
    AsyncRwLockOf<std::string> data("v1");
    auto w = start(ctx, data.write());
    auto r = start(ctx, data.read());
    settle(ctx);
    ASSERT_TRUE(w->value);
    **w->value = "v2";
    EXPECT_FALSE(r->done);

    w->value.reset();
    settle(ctx);
    ASSERT_TRUE(r->value);
    EXPECT_EQ(**r->value, "v2");
    // Checked at compile time: a read guard gives only const access to the value.
    static_assert(std::is_const_v<std::remove_reference_t<decltype(**r->value)>>);
}

}  // namespace
}  // namespace zelkor::utils
