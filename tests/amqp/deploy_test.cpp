#include "amqp/deploy.hpp"

#include <atomic>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "utils/async/runtime.hpp"
#include "utils/async/task_set.hpp"
#include "utils/async/timeout.hpp"

namespace zelkor::amqp {
namespace {

constexpr DeployMethod kNat{
    .target = "zelkor_edge_daemon::amqp::methods::edge_deploy_nat",
    .component = "nat",
    .done = "Deploy NAT done",
    .contract = "NAT deploy requires bootstrap v2 (edge-bootstrap)",
    .skipping = "Skipping NAT deploy: incarnation {} <= current {}",
};

// A deploy the way every handler is built: refusal, gates, apply, record.
template <class Apply>
asio::awaitable<MethodResult> deploy_like_nat(std::shared_ptr<DaemonState> state, std::uint64_t incarnation,
                                              std::optional<std::string> invalid, Apply apply) {
    if (invalid) {
        auto refusing = refuse_deploy(state, kNat, &DeployRecord::nat_incarnation, incarnation, std::move(*invalid));
        co_return co_await std::move(refusing);
    }
    auto entering = enter_deploy(state, kNat, &DeployRecord::nat_incarnation, incarnation);
    auto run = co_await std::move(entering);
    if (!run) co_return std::move(run.error());
    auto applying = run->apply(std::move(apply));
    auto applied = co_await std::move(applying);
    co_return run->record(std::move(applied));
}

class Deploy : public ::testing::Test {
protected:
    utils::Runtime rt{2, 4};
    std::shared_ptr<DaemonState> state = new_daemon_state(std::string("none"), DaemonServices{}, true);
    std::atomic<int> applied{0};

    MethodResult deploy(std::uint64_t incarnation, std::optional<std::string> validation = std::nullopt,
                        bool apply_fails = false) {
        auto apply = [this, apply_fails]() -> ApplyResult {
            ++applied;
            if (apply_fails) return tl::unexpected(RpcError::from_pf_error(pf::PfError::config("disk full")));
            return {};
        };
        return rt.block_on(deploy_like_nat(state, incarnation, std::move(validation), std::move(apply)));
    }

    std::optional<ComponentStatus> nat_status() const {
        const auto snap = state->snapshot_component_status();
        const auto it = snap.find("nat");
        if (it == snap.end()) return std::nullopt;
        return it->second;
    }
};

TEST_F(Deploy, AppliesOnceThenSkipsSameIncarnation) {
    ASSERT_EQ(deploy(3), nlohmann::json("Deploy NAT done"));
    ASSERT_EQ(deploy(3), nlohmann::json("Deploy NAT done"));
    ASSERT_EQ(deploy(2), nlohmann::json("Deploy NAT done"));
    EXPECT_EQ(applied.load(), 1);
    EXPECT_EQ(nat_status(), (ComponentStatus{std::nullopt, 3, DeployState::Success}));
}

TEST_F(Deploy, ValidationRecordedOnlyForNewerIncarnation) {
    ASSERT_TRUE(deploy(7));
    auto old = deploy(5, "NAT validation failed: rule-1: bad");
    ASSERT_FALSE(old);
    EXPECT_EQ(display_rpc_error(old.error()), "NAT validation failed: rule-1: bad");
    EXPECT_EQ(nat_status()->state, DeployState::Success);

    auto newer = deploy(8, "NAT validation failed: rule-1: bad");
    ASSERT_FALSE(newer);
    EXPECT_EQ(nat_status(), (ComponentStatus{"NAT validation failed: rule-1: bad", 8, DeployState::Failure}));
    EXPECT_EQ(applied.load(), 1);
}

TEST_F(Deploy, ContractGate) {
    state->set_bootstrapped_v2(false);
    auto r = deploy(1);
    ASSERT_FALSE(r);
    EXPECT_EQ(display_rpc_error(r.error()), "NAT deploy requires bootstrap v2 (edge-bootstrap)");
    EXPECT_EQ(nat_status()->error, "NAT deploy requires bootstrap v2 (edge-bootstrap)");
    EXPECT_EQ(applied.load(), 0);
}

TEST_F(Deploy, FailedApplyKeepsIncarnationSoRetryApplies) {
    auto r = deploy(9, std::nullopt, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(display_rpc_error(r.error()), "disk full");
    EXPECT_EQ(nat_status(), (ComponentStatus{"disk full", 9, DeployState::Failure}));
    ASSERT_TRUE(deploy(9));
    EXPECT_EQ(applied.load(), 2);
    EXPECT_EQ(nat_status()->state, DeployState::Success);
}

TEST_F(Deploy, ThrowingApplyIsTaskJoinError) {
    auto apply = []() -> ApplyResult { throw std::runtime_error("worker died"); };
    auto r = rt.block_on(deploy_like_nat(state, 1, std::nullopt, std::move(apply)));
    ASSERT_FALSE(r);
    EXPECT_EQ(display_rpc_error(r.error()), "Task join error: worker died");
}

// An aborted handler must not let a second deploy run beside its still-running apply.
TEST_F(Deploy, AbortedHandlerKeepsLockUntilApplyEnds) {
    std::promise<void> entered;
    std::promise<void> release;
    auto release_future = release.get_future().share();
    auto slow = [&entered, release_future]() -> ApplyResult {
        entered.set_value();
        release_future.wait();
        return {};
    };
    auto tasks = std::make_unique<utils::TaskSet>(rt.executor());
    auto run = [](std::shared_ptr<DaemonState> s, decltype(slow) apply) -> asio::awaitable<void> {
        auto deploying = deploy_like_nat(std::move(s), 1, std::nullopt, std::move(apply));
        (void)co_await std::move(deploying);
    };
    tasks->spawn(run(state, slow));
    entered.get_future().wait();
    tasks.reset();  // aborts the handler while its apply is still running

    auto try_write = [](std::shared_ptr<DaemonState> s) -> asio::awaitable<bool> {
        auto attempt = co_await utils::with_timeout(s->deploy_lock.write(), std::chrono::milliseconds(100));
        co_return attempt.has_value();
    };
    EXPECT_FALSE(rt.block_on(try_write(state)));
    release.set_value();
    EXPECT_TRUE(rt.block_on([](std::shared_ptr<DaemonState> s) -> asio::awaitable<bool> {
        auto guard = co_await s->deploy_lock.write();
        co_return guard.owns_lock();
    }(state)));
    // The aborted handler recorded nothing.
    EXPECT_FALSE(nat_status());
}

}  // namespace
}  // namespace zelkor::amqp
