#include "amqp/reply_budget.hpp"

#include <malloc.h>

namespace zelkor::amqp {

utils::AsyncByteBudget& reply_budget() {
    static utils::AsyncByteBudget* budget = [] {
        auto* b = new utils::AsyncByteBudget(kReplyBuildBudget);
        // glibc keeps freed memory in its arenas (one per thread that built a reply) and reuses it
        // for anything; without this a storm's peak stays the process's size.
        b->on_empty([] { malloc_trim(0); });
        return b;
    }();
    return *budget;
}

boost::asio::awaitable<std::shared_ptr<void>> reserve_reply_bytes(std::size_t estimated) {
    if (estimated < kLargeReplyMin) co_return nullptr;
    auto share = co_await reply_budget().take(estimated);
    co_return std::make_shared<utils::ByteBudgetGuard>(std::move(share));
}

}  // namespace zelkor::amqp
