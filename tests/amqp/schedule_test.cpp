// Which lane the main loop gives a delivery, from the top-level "method" of its body alone, and
// how the schedule of one cycle starts, holds and bounds the handlers.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "amqp/schedule.hpp"
#include "utils/async/doorbell.hpp"
#include "utils/async/runtime.hpp"

namespace zelkor::amqp {
namespace {

TEST(DeliveryLane, DeploysAreTheMethodsThatChangeTheHost) {
    struct Case {
        std::string body;
        DeliveryLane lane;
    };
    const std::string deploy_params = R"("params":{"incarnation":2,"rules":[{"method":"edge-get-status"}]})";
    const std::vector<Case> cases = {
        {R"({"jsonrpc":"2.0","id":"a","method":"edge-deploy-policy",)" + deploy_params + "}", DeliveryLane::InTurn},
        {R"({"jsonrpc":"2.0","id":"a","method":"edge-deploy-static-routes"})", DeliveryLane::InTurn},
        {R"({"jsonrpc":"2.0","id":"a","method":"edge-bootstrap","params":{}})", DeliveryLane::InTurn},
        // The method after a large params object, and escaped in its text.
        {R"( { "params" : {"x":[1,2,{"method":"edge-get-status"}]}, "method" : "edge-deploy-\u006eat" } )",
         DeliveryLane::InTurn},
        // A legacy bootstrap response has no method; neither has a number where the method is.
        {R"({"jsonrpc":"2.0","id":"a","params":{"data":{"incarnation":1}}})", DeliveryLane::InTurn},
        {R"({"jsonrpc":"2.0","id":"a","method":7,"params":{"data":{}}})", DeliveryLane::InTurn},
        {R"({"jsonrpc":"2.0","id":"a","method":"edge-get-status"})", DeliveryLane::AtOnce},
        {R"({"jsonrpc":"2.0","id":"a","method":"edge-get-fw-stats","params":{"method":"edge-deploy-nat"}})",
         DeliveryLane::AtOnce},
        {R"({"jsonrpc":"2.0","id":"a","method":"edge-unknown"})", DeliveryLane::AtOnce},
        {R"({"jsonrpc":"2.0","id":"a","method":"edge-deployer"})", DeliveryLane::AtOnce},
        // Answered at once with an error by their handler.
        {"", DeliveryLane::AtOnce},
        {"[]", DeliveryLane::AtOnce},
        {"42", DeliveryLane::AtOnce},
        {R"({"jsonrpc":"2.0",)", DeliveryLane::AtOnce},
        {"\xff\xfe", DeliveryLane::AtOnce},
    };
    for (const auto& c : cases) EXPECT_EQ(delivery_lane(c.body), c.lane) << c.body;
}

// Handlers that note when they start and, for the ids given a gate, run until it is opened.
class ScheduleProbe {
public:
    void hold(const std::string& id) {
        std::lock_guard lock(mu_);
        gates_[id] = std::make_shared<utils::Doorbell>();
    }
    void open(const std::string& id) {
        std::lock_guard lock(mu_);
        gates_.at(id)->ring();
    }
    std::vector<std::string> started() {
        std::lock_guard lock(mu_);
        return started_;
    }

    DeliverySchedule::Handler handler() {
        return [this](Delivery d) { return run(std::move(d)); };
    }

private:
    boost::asio::awaitable<void> run(Delivery d) {
        const std::string id = d.properties.correlation_id.value_or("");
        std::shared_ptr<utils::Doorbell> gate;
        {
            std::lock_guard lock(mu_);
            started_.push_back(id);
            if (auto it = gates_.find(id); it != gates_.end()) gate = it->second;
        }
        if (gate) co_await gate->wait();
    }

    std::mutex mu_;
    std::vector<std::string> started_;
    std::map<std::string, std::shared_ptr<utils::Doorbell>> gates_;
};

// A request of `method` with the correlation id `id`; `params_bytes` of params before the method.
Delivery scheduled_delivery(const std::string& id, const std::string& method, std::size_t params_bytes = 0) {
    Delivery d;
    d.body = R"({"jsonrpc":"2.0","id":")" + id + R"(","params":{"pad":")" + std::string(params_bytes, 'x') +
             R"("},"method":")" + method + R"("})";
    d.properties = Properties::with_correlation_id(id);
    return d;
}

// Waits, as the main loop does, until `done` holds: on the bell, giving the schedule its turn.
boost::asio::awaitable<void> schedule_until(DeliverySchedule& schedule, utils::Doorbell& bell,
                                            const std::function<bool()>& done) {
    for (;;) {
        schedule.advance();
        if (done()) co_return;
        co_await bell.wait();
    }
}

constexpr DeliverySchedule::Limits kTestLimits{
    .max_queries = 8, .max_held = 2, .max_held_bytes = 1u << 20, .start_here_max = 4096};

// Past the bound of waiting deliveries, by count or by bytes, nothing more is taken, queries
// included; a deploy that ends makes room again.
TEST(DeliverySchedule, TakesNothingPastTheBoundOfWaitingDeploys) {
    utils::Runtime rt;
    ScheduleProbe probe;
    probe.hold("d1");
    probe.hold("d4");
    rt.block_on([&]() -> boost::asio::awaitable<void> {
        auto bell = std::make_shared<utils::Doorbell>();
        DeliverySchedule schedule(co_await boost::asio::this_coro::executor, bell, kTestLimits, probe.handler());
        schedule.take(scheduled_delivery("d1", "edge-deploy-nat"));
        schedule.take(scheduled_delivery("q1", "edge-get-status"));
        schedule.take(scheduled_delivery("d2", "edge-deploy-nat"));
        EXPECT_TRUE(schedule.can_take());  // one deploy waits, and the queries behind it are taken
        schedule.take(scheduled_delivery("q2", "edge-get-status"));
        schedule.take(scheduled_delivery("d3", "edge-deploy-dns"));
        EXPECT_FALSE(schedule.can_take());  // two wait: the count bound
        co_await schedule_until(schedule, *bell, [&] { return probe.started().size() == 3; });
        EXPECT_EQ(probe.started(), (std::vector<std::string>{"d1", "q1", "q2"}));
        EXPECT_FALSE(schedule.can_take());

        probe.open("d1");
        co_await schedule_until(schedule, *bell, [&] { return probe.started().size() == 5; });
        EXPECT_EQ(probe.started(), (std::vector<std::string>{"d1", "q1", "q2", "d2", "d3"}));
        EXPECT_TRUE(schedule.can_take());

        // The byte bound: one deploy of the bound's size waiting behind a running one.
        schedule.take(scheduled_delivery("d4", "edge-deploy-nat"));
        co_await schedule_until(schedule, *bell, [&] { return probe.started().size() == 6; });
        schedule.take(scheduled_delivery("d5", "edge-deploy-nat", kTestLimits.max_held_bytes));
        EXPECT_FALSE(schedule.can_take());
        EXPECT_EQ(schedule.size(), 2u);  // d4 running, d5 waiting
        probe.open("d4");
        co_await schedule_until(schedule, *bell, [&] { return probe.started().size() == 7; });
        EXPECT_TRUE(schedule.can_take());
        co_await schedule.drain();
        EXPECT_EQ(probe.started(), (std::vector<std::string>{"d1", "q1", "q2", "d2", "d3", "d4", "d5"}));
    }());
}

// A large body's lane is found off the taking thread: meanwhile it waits in its place among the
// deploys. A query it turns out to be starts at once, ahead of the deploys waiting; a deploy keeps
// its place, and no deploy behind it passes it.
TEST(DeliverySchedule, LargeBodiesWaitInTheirPlaceUntilTheirLaneIsKnown) {
    utils::Runtime rt;
    ScheduleProbe probe;
    probe.hold("d1");
    const std::size_t large = kSortHereMaxBody + 1;
    DeliverySchedule::Limits limits = kTestLimits;
    limits.max_held = 8;
    limits.max_held_bytes = 16u << 20;
    rt.block_on([&]() -> boost::asio::awaitable<void> {
        auto bell = std::make_shared<utils::Doorbell>();
        DeliverySchedule schedule(co_await boost::asio::this_coro::executor, bell, limits, probe.handler());
        schedule.take(scheduled_delivery("d1", "edge-deploy-nat"));
        schedule.take(scheduled_delivery("big-deploy", "edge-deploy-lb", large));
        schedule.take(scheduled_delivery("d2", "edge-deploy-nat"));
        schedule.take(scheduled_delivery("big-query", "edge-get-status", large));
        co_await schedule_until(schedule, *bell, [&] { return probe.started().size() == 2; });
        EXPECT_EQ(probe.started(), (std::vector<std::string>{"d1", "big-query"}));
        EXPECT_EQ(schedule.size(), 4u);  // d1 running, the query ended, two deploys waiting

        probe.open("d1");
        co_await schedule.drain();
        EXPECT_EQ(probe.started(), (std::vector<std::string>{"d1", "big-query", "big-deploy", "d2"}));
    }());
}

}  // namespace
}  // namespace zelkor::amqp
