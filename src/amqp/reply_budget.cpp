#include "amqp/reply_budget.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "utils/async/run_blocking.hpp"

namespace zelkor::amqp {

namespace {
std::atomic<bool> g_trim_wanted{false};
}

void bound_allocator_memory() {
#if defined(__GLIBC__)
    // Buffers the size of a large reply and more get mappings of their own, given back when freed.
    // glibc otherwise raises this bound to the largest buffer freed so far (up to 32 MiB), and its
    // bound for trimming the top of a thread's heap to twice that: after one large lease file,
    // reply or request body, the megabyte texts of a storm and the next bodies land in the arenas,
    // and a freed one at the top of a thread's heap stays there however the arenas are trimmed. At
    // a megabyte, the texts of a few hundred kilobytes that a storm of large replies writes and
    // lets go, beside the longer-lived pieces of the queries waiting, left the arenas holding
    // some 15 MiB they could not give back.
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeReplyMin));
    // The threads share a few arenas. glibc gives each new thread an arena of its own, up to eight
    // per processor, and what a build frees stays in the arena of the thread that ran it: the
    // builds of a storm, run one after the other on the blocking pool's many threads, left their
    // pieces in as many arenas, more with more queries in flight though no more were built at once.
    mallopt(M_ARENA_MAX, kAllocatorArenas);
#endif
}

utils::AsyncByteBudget& reply_budget() {
    static utils::AsyncByteBudget* budget = [] {
        bound_allocator_memory();
        auto* b = new utils::AsyncByteBudget(kReplyBuildBudget);
        b->on_empty([] { g_trim_wanted.store(true); });
        return b;
    }();
    return *budget;
}

ReplyTurn next_reply_turn() { return reply_budget().next_turn(); }


boost::asio::awaitable<std::shared_ptr<utils::ByteBudgetGuard>> reserve_reply_bytes(std::size_t estimated,
                                                                                  ReplyTurn turn) {
    if (estimated < kLargeReplyMin) co_return nullptr;
    auto& budget = reply_budget();
    auto share = co_await budget.take(std::max(estimated, kBuildShareMin), turn == kNewReplyTurn ? budget.next_turn() : turn);
    co_return std::make_shared<utils::ByteBudgetGuard>(std::move(share));
}

boost::asio::awaitable<std::shared_ptr<utils::ByteBudgetGuard>> top_up_reply_share(
    std::shared_ptr<utils::ByteBudgetGuard> share, std::size_t needed, ReplyTurn turn) {
    if (share_covers(share, needed)) co_return share;
    if (share) share->release();
    share.reset();
    auto reserving = reserve_reply_bytes(needed, turn);
    co_return co_await std::move(reserving);
}

void note_build_freed() { g_trim_wanted.store(true); }

boost::asio::awaitable<void> return_freed_memory(bool large_request) {
    if (!g_trim_wanted.exchange(false) && !large_request) co_return;
#if defined(__GLIBC__)
    // glibc keeps freed memory in its arenas and reuses it for anything; without this a storm's
    // peak stays the process's size.
    auto trim = [] { malloc_trim(0); };
    bool trimmed = false;
    try {
        auto trimming = utils::run_blocking(std::move(trim));
        co_await std::move(trimming);
        trimmed = true;
    } catch (const boost::system::system_error& e) {
        if (e.code() == boost::asio::error::operation_aborted) throw;
    } catch (const std::exception&) {
    }
    // Without a blocking pool (or none that takes work) it is done here after all.
    if (!trimmed) malloc_trim(0);
#else
    // FreeBSD's allocator hands freed pages back to the system by itself.
#endif
}

}  // namespace zelkor::amqp
