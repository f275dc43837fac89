// What a large reply takes from the reply budget: before the first build of its kind, the whole
// budget (its size is unknown); then what the last build held per unit; once written, no more
// than its text, until it has left.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "amqp/methods/streamed_reply.hpp"
#include "amqp/reply_budget.hpp"
#include "run_async.hpp"
#include "utils/shared_text.hpp"

namespace zelkor::amqp::methods {
namespace {

TEST(ReplyEstimate, TheFirstOfAKindIsBuiltAloneThenGoesByTheLastBuild) {
    ReplySizeMemo memo;
    EXPECT_EQ(memo.estimate(), kReplyBuildBudget);
    EXPECT_EQ(memo.estimate(1000), kReplyBuildBudget);
    EXPECT_EQ(memo.estimate(1000, 12345), 12345u) << "unless the caller knows better";

    memo.note_build(300000);  // a build of 300 kB: its listing, records and text
    EXPECT_EQ(memo.estimate(), 300000u);

    memo.note_build(3'000'000, 2'000'000);  // 1.5 bytes per unit
    EXPECT_EQ(memo.estimate(2'000'000), 3'000'000u);
    EXPECT_EQ(memo.estimate(10'000'000), 15'000'000u);
    memo.note_build(1, 1000);  // never back to "no build yet"
    EXPECT_GE(memo.estimate(1000), 1u);
    EXPECT_LT(memo.estimate(1000), kLargeReplyMin);
}

// Once the reply is written the share shrinks to its text, so that the builds waiting behind it
// may start while it is published.
TEST(ReplyEstimate, AWrittenReplyKeepsNoMoreThanItsText) {
    utils::AsyncByteBudget budget(1000);
    auto share = budget.try_take(800);
    ASSERT_TRUE(share);
    auto held = std::make_shared<utils::ByteBudgetGuard>(std::move(*share));
    ReplyBody body = ReplyBody::written(std::string(300, 'x'), std::nullopt);
    keep_reply_share(body, held);
    EXPECT_EQ(budget.held(), 300u);
    held.reset();
    EXPECT_EQ(budget.held(), 300u) << "the body holds it";
    body = ReplyBody();
    EXPECT_EQ(budget.held(), 0u);

    ReplyBody small = ReplyBody::written("{}", std::nullopt);
    keep_reply_share(small, nullptr);  // a small reply took nothing
    EXPECT_EQ(budget.held(), 0u);
}

// A text in pieces keeps what its pieces stand in (every member read, named or not) and their
// list, not only the bytes it names: its share shrinks to that, and it is never joined for it.
TEST(ReplyEstimate, AReplyInPiecesKeepsWhatItsPiecesStandIn) {
    utils::AsyncByteBudget budget(100000);
    auto share = budget.try_take(80000);
    ASSERT_TRUE(share);
    auto members = std::make_shared<const std::string>(std::string(30000, 'm'));
    const std::string_view kept = *members;
    std::vector<std::string_view> pieces;
    pieces.reserve(100);
    for (std::size_t at = 0; at < kept.size(); at += 300) pieces.push_back(kept.substr(at, 100));
    const std::size_t held = members->capacity();
    auto text = std::make_shared<const utils::SharedText>(std::move(pieces), std::move(members), held);
    ReplyBody body = ReplyBody::in_pieces(text, std::nullopt);
    keep_reply_share(body, std::make_shared<utils::ByteBudgetGuard>(std::move(*share)));
    EXPECT_EQ(budget.held(), held + 100 * sizeof(std::string_view));
    EXPECT_EQ(budget.held(), text->held_bytes());
    body = ReplyBody();
    EXPECT_EQ(budget.held(), 0u);
}

// A share that covers what the build found it needs is kept as it is; one that does not is given
// back before the larger one is queued for, so that a growing query never holds two.
TEST(ReplyEstimate, ATopUpKeepsACoveringShareAndGivesASmallOneBackFirst) {
    auto& budget = reply_budget();
    ASSERT_EQ(budget.held(), 0u);
    const std::size_t share = kBuildShareMin;
    auto first = zelkor::testing::run_async(reserve_reply_bytes(share));
    ASSERT_TRUE(first);
    auto kept = zelkor::testing::run_async(top_up_reply_share(first, share / 2));
    EXPECT_EQ(kept, first);
    EXPECT_EQ(zelkor::testing::run_async(top_up_reply_share(nullptr, kLargeReplyMin - 1)), nullptr)
        << "small: no share";
    kept.reset();

    // The rest of the budget held elsewhere: the larger share must wait, and the smaller one is
    // back in the budget meanwhile.
    auto elsewhere = budget.try_take(kReplyBuildBudget - share);
    ASSERT_TRUE(elsewhere);
    std::thread release([&] {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);  // a safety net
        while (budget.waiting() == 0 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
        EXPECT_EQ(budget.waiting(), 1u);
        EXPECT_EQ(budget.held(), kReplyBuildBudget - share) << "the small share was given back";
        elsewhere->release();
    });
    auto grown = zelkor::testing::run_async(top_up_reply_share(std::move(first), 2 * share));
    release.join();
    ASSERT_TRUE(grown);
    EXPECT_EQ(grown->bytes(), 2 * share);
    EXPECT_EQ(budget.held(), 2 * share);
    grown.reset();
    EXPECT_EQ(budget.held(), 0u);
}

// However small their estimates, no more large replies are built at once than a few: what a build
// holds beside its estimate (its thread, a connection, the allocator's pieces) then stays the same
// whatever the number of queries in flight. A build's share shrinks to its text once written.
TEST(ReplyEstimate, NoMoreThanAFewLargeRepliesAreBuiltAtOnce) {
    auto& budget = reply_budget();
    ASSERT_EQ(budget.held(), 0u);
    std::vector<std::shared_ptr<utils::ByteBudgetGuard>> building;
    for (std::size_t i = 0; i < kLargeBuildsAtOnce; ++i) {
        building.push_back(zelkor::testing::run_async(reserve_reply_bytes(kLargeReplyMin)));
        ASSERT_TRUE(building.back());
    }
    EXPECT_EQ(budget.held(), kReplyBuildBudget);
    EXPECT_FALSE(budget.try_take(kLargeReplyMin)) << "the budget is taken by the builds";

    ReplyBody written = ReplyBody::written(std::string(1000, 'x'), std::nullopt);
    keep_reply_share(written, std::move(building.back()));
    building.pop_back();
    EXPECT_EQ(budget.held(), (kLargeBuildsAtOnce - 1) * kBuildShareMin + 1000) << "one is written";
    building.pop_back();
    auto next = zelkor::testing::run_async(reserve_reply_bytes(kLargeReplyMin));
    ASSERT_TRUE(next) << "another build has ended: the next one starts";
    building.clear();
    next.reset();
    written = ReplyBody();
    EXPECT_EQ(budget.held(), 0u);
}

}  // namespace
}  // namespace zelkor::amqp::methods
