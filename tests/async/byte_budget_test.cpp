#include "utils/async/byte_budget.hpp"

#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"

namespace zelkor::utils {
namespace {

using fixtures::settle;
using fixtures::start;

using Share = std::shared_ptr<fixtures::Started<ByteBudgetGuard>>;

bool has_share(const Share& s) { return s->done && s->value && s->value->owns_share(); }

// A table of arrivals and releases, each step followed by which shares are held.
TEST(AsyncByteBudget, SharesGoInArrivalOrderAndNobodyPassesTheHead) {
    asio::io_context ctx;
    AsyncByteBudget budget(100);
    std::vector<Share> s;
    for (const std::size_t bytes : {60, 30, 50, 10, 40}) s.push_back(start(ctx, budget.take(bytes)));
    settle(ctx);
    // 60 + 30 fit; 50 does not, and the 10 behind it waits although it would fit.
    EXPECT_TRUE(has_share(s[0]));
    EXPECT_TRUE(has_share(s[1]));
    for (int i : {2, 3, 4}) EXPECT_FALSE(s[i]->done) << i;
    EXPECT_EQ(budget.held(), 90u);
    EXPECT_EQ(budget.waiting(), 3u);
    EXPECT_FALSE(budget.try_take(5).has_value()) << "a newcomer queues behind the waiting ones";

    s[1]->value.reset();  // 60 held: 50 still does not fit
    settle(ctx);
    EXPECT_FALSE(s[2]->done);

    s[0]->value.reset();  // 0 held: 50, 10 and 40 all fit, in their order
    settle(ctx);
    for (int i : {2, 3, 4}) EXPECT_TRUE(has_share(s[i])) << i;
    EXPECT_EQ(budget.held(), 100u);
    for (int i : {2, 3, 4}) s[i]->value.reset();
    EXPECT_EQ(budget.held(), 0u);
}

TEST(AsyncByteBudget, AShareOverTheWholeBudgetRunsAlone) {
    asio::io_context ctx;
    AsyncByteBudget budget(100);
    auto small = start(ctx, budget.take(10));
    auto huge = start(ctx, budget.take(500));
    auto after = start(ctx, budget.take(10));
    settle(ctx);
    ASSERT_TRUE(has_share(small));
    EXPECT_FALSE(huge->done);
    EXPECT_FALSE(after->done);

    small->value.reset();
    settle(ctx);
    ASSERT_TRUE(has_share(huge));
    EXPECT_FALSE(after->done) << "nothing runs beside a share over the budget";

    huge->value.reset();
    settle(ctx);
    EXPECT_TRUE(has_share(after));
    // Alone from the start: taken at once.
    after->value.reset();
    auto alone = budget.try_take(1000);
    EXPECT_TRUE(alone.has_value());
}

TEST(AsyncByteBudget, ACancelledWaiterTakesNothingAndTheOnesBehindItMoveUp) {
    asio::io_context ctx;
    AsyncByteBudget budget(100);
    auto owner = start(ctx, budget.take(70));
    auto cancelled = start(ctx, budget.take(50));
    auto next = start(ctx, budget.take(30));
    settle(ctx);
    ASSERT_TRUE(has_share(owner));
    EXPECT_FALSE(next->done);

    cancelled->abort();
    settle(ctx);
    EXPECT_TRUE(cancelled->aborted());
    // The head that blocked it is gone and 70 + 30 fit.
    EXPECT_TRUE(has_share(next));
    owner->value.reset();
    next->value.reset();
    EXPECT_EQ(budget.held(), 0u);
    EXPECT_EQ(budget.waiting(), 0u);
}

// A build that took more than it keeps gives the rest back at once: the ones waiting behind it
// move up, and the share keeps only what it still holds.
TEST(AsyncByteBudget, AShareShrunkToWhatItKeepsLetsTheWaitingIn) {
    asio::io_context ctx;
    AsyncByteBudget budget(100);
    auto alone = start(ctx, budget.take(500));
    auto next = start(ctx, budget.take(60));
    auto last = start(ctx, budget.take(30));
    settle(ctx);
    ASSERT_TRUE(has_share(alone));
    EXPECT_FALSE(next->done);

    alone->value->shrink_to(600);  // more than it holds: nothing changes
    settle(ctx);
    EXPECT_EQ(alone->value->bytes(), 500u);
    EXPECT_FALSE(next->done);

    alone->value->shrink_to(20);
    settle(ctx);
    EXPECT_EQ(alone->value->bytes(), 20u);
    EXPECT_TRUE(has_share(next));
    EXPECT_FALSE(last->done) << "20 + 60 + 30 is over the budget";
    EXPECT_EQ(budget.held(), 80u);

    alone->value.reset();  // gives back the 20 it kept
    settle(ctx);
    EXPECT_TRUE(has_share(last));
    EXPECT_EQ(budget.held(), 90u);
    next->value.reset();
    last->value.reset();
    EXPECT_EQ(budget.held(), 0u);
}

// A task that takes a share again (a share that grows, a copy of what it built) queues at the turn
// it drew when it first asked: ahead of those that asked after it, behind those that asked before.
TEST(AsyncByteBudget, ASecondShareQueuesAtTheTurnOfItsTask) {
    asio::io_context ctx;
    AsyncByteBudget budget(100);
    const auto early = budget.next_turn();
    const auto before = budget.next_turn();
    auto holder = start(ctx, budget.take(100, before));
    std::vector<Share> later;
    for (int i = 0; i < 3; ++i) later.push_back(start(ctx, budget.take(60, budget.next_turn())));
    settle(ctx);
    ASSERT_TRUE(has_share(holder));
    auto again = start(ctx, budget.take(60, early));
    settle(ctx);
    EXPECT_FALSE(again->done);

    holder->value.reset();
    settle(ctx);
    EXPECT_TRUE(has_share(again)) << "ahead of the three that asked after it";
    for (const auto& l : later) EXPECT_FALSE(l->done);
    again->value.reset();
    settle(ctx);
    EXPECT_TRUE(has_share(later[0]));
    EXPECT_FALSE(later[1]->done);
    later[0]->value.reset();
    settle(ctx);
    EXPECT_TRUE(has_share(later[1]));
    later[1]->value.reset();
    settle(ctx);
    later[2]->value.reset();
    EXPECT_EQ(budget.held(), 0u);
}

TEST(AsyncByteBudget, TellsWhenTheLastShareIsGivenBack) {
    asio::io_context ctx;
    AsyncByteBudget budget(100);
    int emptied = 0;
    budget.on_empty([&] { ++emptied; });
    auto a = start(ctx, budget.take(40));
    auto b = start(ctx, budget.take(40));
    settle(ctx);
    a->value.reset();
    EXPECT_EQ(emptied, 0);
    b->value.reset();
    EXPECT_EQ(emptied, 1);
}

}  // namespace
}  // namespace zelkor::utils
