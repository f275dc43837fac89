#include "amqp/broker_silence.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zelkor::amqp {
namespace {

using namespace std::chrono_literals;
using Clock = BrokerSilence::Clock;

const Clock::time_point t0 = Clock::time_point{} + 1h;

// What comes in is told by frames read and by octets waiting unread in the socket; only octets
// that came since the last count put the silence off, and a read starts the count again.
TEST(BrokerSilence, OnlyNewOctetsPutTheSilenceOff) {
    struct Step {
        std::chrono::milliseconds at;
        enum { CountUnread, UnreadTaken, Heard, CountFrom } kind;
        std::size_t unread = 0;
    };
    struct Case {
        std::string name;
        std::vector<Step> steps;
        std::chrono::milliseconds asked_at;
        bool silent;
    };
    const std::vector<Case> cases = {
        {"nothing since the start", {}, 2000ms, true},
        {"not yet two intervals", {}, 1999ms, false},
        {"a frame read", {{1500ms, Step::Heard}}, 3000ms, false},
        {"octets came during a write", {{500ms, Step::CountUnread, 0}, {1500ms, Step::CountUnread, 8}}, 3000ms,
         false},
        {"the same octets again", {{500ms, Step::CountUnread, 8}, {1500ms, Step::CountUnread, 8}}, 2500ms, true},
        {"fewer: some were read", {{500ms, Step::CountUnread, 16}, {1500ms, Step::CountUnread, 8}}, 2500ms, true},
        {"after a read, what waits is new",
         {{500ms, Step::CountUnread, 16}, {600ms, Step::UnreadTaken}, {1500ms, Step::CountUnread, 8}}, 3000ms,
         false},
        // A lagging consumer kept the connection from reading until 1500 ms: the octets behind a
        // full socket never grew, and the silence counts from then.
        {"not reading for a while", {{500ms, Step::CountUnread, 8}, {1500ms, Step::CountFrom}, {1600ms, Step::CountUnread, 8}}, 3000ms,
         false},
        {"and from then on", {{500ms, Step::CountUnread, 8}, {1500ms, Step::CountFrom}, {1600ms, Step::CountUnread, 8}}, 3500ms, true},
    };
    for (const auto& c : cases) {
        BrokerSilence silence;
        silence.start(2000ms, t0);
        for (const auto& s : c.steps) {
            switch (s.kind) {
                case Step::CountUnread: silence.count_unread(s.unread, t0 + s.at); break;
                case Step::UnreadTaken: silence.unread_taken(); break;
                case Step::Heard: silence.heard(t0 + s.at); break;
                case Step::CountFrom: silence.count_silence_from(t0 + s.at); break;
            }
        }
        EXPECT_EQ(silence.silent(t0 + c.asked_at), c.silent) << c.name;
    }
}

TEST(BrokerSilence, WaitsCountOftenAndEndWithTheLimit) {
    BrokerSilence silence;
    silence.start(2000ms, t0);
    EXPECT_EQ(silence.count_period(), 250ms);
    EXPECT_EQ(silence.until_next_count(t0), 250ms);
    EXPECT_EQ(silence.left(t0 + 1900ms), 100ms);
    EXPECT_EQ(silence.until_next_count(t0 + 1900ms), 100ms);
    EXPECT_EQ(silence.left(t0 + 5000ms), Clock::duration::zero());
    EXPECT_EQ(silence.until_next_count(t0 + 5000ms), Clock::duration::zero());
}

// A broker that sends no heartbeats is never silent for too long.
TEST(BrokerSilence, WithoutHeartbeatsNoSilenceIsTooLong) {
    BrokerSilence silence;
    silence.start(0ms, t0);
    EXPECT_FALSE(silence.silent(t0 + 24h));
    EXPECT_EQ(silence.left(t0 + 24h), Clock::duration::max());
    EXPECT_EQ(silence.count_period(), Clock::duration::max());
    EXPECT_EQ(silence.until_next_count(t0 + 24h), Clock::duration::max());
}

}  // namespace
}  // namespace zelkor::amqp
