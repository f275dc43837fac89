#pragma once
// What large replies may hold between them while they are built. A query whose reply is large
// takes its share of one process-wide byte budget before it reads and builds anything, and keeps it
// until its reply has been published; the queries past the budget wait their turn, in the order
// they asked (ReplyTurn), however often a query must take a share again. Once the last share is given back the allocator is asked to return its free memory
// (return_freed_memory): the megabytes a storm of large replies touched would otherwise stay with
// the process, in the arenas of the threads that built them.

#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "utils/async/byte_budget.hpp"

namespace zelkor::amqp {

// The memory that the large replies being built may hold at once, their inputs included.
inline constexpr std::size_t kReplyBuildBudget = 16u << 20;
// A reply estimated below this is built at once, outside the budget.
inline constexpr std::size_t kLargeReplyMin = 256u << 10;
// The large replies being built at once, at most. A build holds more than its estimate tells, in
// proportion to none of its inputs: the thread it runs on, a database connection, the allocator's
// pieces it leaves behind. So a build's share is never below this part of the budget, and however
// many large queries are in flight, no more of them are built at a time than when a few are; once
// built, the share shrinks to the reply's text.
inline constexpr std::size_t kLargeBuildsAtOnce = 4;
inline constexpr std::size_t kBuildShareMin = kReplyBuildBudget / kLargeBuildsAtOnce;

utils::AsyncByteBudget& reply_budget();

// The turn of one query in the reply budget, drawn once when it starts: every share it takes is
// queued at it, behind the queries that asked before it and ahead of the ones that asked after, so
// that a query that must wait again (a share that grows, its input read first) is not sent behind
// the replies that came after it. 0: a new turn, behind every waiting one.
using ReplyTurn = utils::AsyncByteBudget::Turn;
inline constexpr ReplyTurn kNewReplyTurn = 0;
ReplyTurn next_reply_turn();

// The share of a reply estimated to take `estimated` bytes while it is built (kBuildShareMin at
// least), held as long as the returned handle lives; nothing is taken for a small reply (a null
// handle). A reply estimated over the whole budget waits until nothing else holds a share, then is
// built alone. Once built, the share is shrunk to what the reply still holds (keep_reply_share in
// methods/streamed_reply.hpp).
boost::asio::awaitable<std::shared_ptr<utils::ByteBudgetGuard>> reserve_reply_bytes(std::size_t estimated,
                                                                                  ReplyTurn turn = kNewReplyTurn);

// Whether `share` covers a build that needs `needed` bytes (a small build needs none).
inline bool share_covers(const std::shared_ptr<utils::ByteBudgetGuard>& share, std::size_t needed) {
    return needed < kLargeReplyMin || (share && share->bytes() >= needed);
}

// The share of a build that has read its input and found that it needs `needed` bytes: `share`
// itself when it already covers them (or the build is small), else a share of `needed`. A share
// that must grow is given back first and the larger one queued for at the query's `turn`: a query
// never holds one share while it waits for another, so two growing queries cannot wait for each
// other, and no task that asked before it is passed.
boost::asio::awaitable<std::shared_ptr<utils::ByteBudgetGuard>> top_up_reply_share(
    std::shared_ptr<utils::ByteBudgetGuard> share, std::size_t needed, ReplyTurn turn = kNewReplyTurn);

// The arenas glibc's allocator keeps for the process's threads, at most.
inline constexpr int kAllocatorArenas = 2;

// Sets the allocator's bound for a buffer of its own mapping to kLargeReplyMin and its arenas to
// kAllocatorArenas, for good (glibc; the FreeBSD allocator needs neither): called at start, before
// the first thread, large body or reply, and by reply_budget().
void bound_allocator_memory();

// A large build has let go of its input and records (many small pieces, which stay in the
// arenas until trimmed), keeping only its reply's text: the next return_freed_memory trims.
void note_build_freed();

// After a delivery's reply has left: when the last share of the budget has been given back since
// the last call, a large build has let go of its records since (note_build_freed), or the
// delivery's request was large (the records read from its text took a few times its size),
// malloc_trim on the blocking pool (a few milliseconds after a storm); nothing otherwise.
boost::asio::awaitable<void> return_freed_memory(bool large_request = false);

}  // namespace zelkor::amqp
