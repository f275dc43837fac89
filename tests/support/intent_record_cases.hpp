#pragma once
// The cases of a deploy's intent record (service::IntentRecord), run once for every subsystem that
// keeps one: a start after a deploy that never ended, a start that cannot clear what it left, a
// putting back that does not complete, and commands that hang. A subsystem instantiates them with
// a description `S` of itself:
//
//   using Host, Entry (a route, a CARP alias ...), Set = std::vector<Entry>;
//   static Entry entry(int i);          // four entries, i = 0..3, none the same on the host
//   static Entry variant_of(const Entry&);  // the same target with other settings
//   static Entry foreign();             // an entry the daemon never made
//   static bool deploy(Host&, const std::string& lkg, const Set&, const utils::CommandBudget&);
//   static std::optional<std::string> start(Host&, const std::string& lkg);  // the component's failure
//   static Set on_host(const Host&);    // in any order
//   static void put_on_host(Host&, const Set&);
//   static std::string create_call(const Entry&), remove_call(const Entry&);  // as Host records them
//   static void refuse(Host&, const std::string& call);  // fails, not as an absent entry
//   static std::string not_cleared(const Entry&);  // the start's failure when its removal is refused
//   static std::string not_cleared_prefix();
//   static std::string record_text(const Set&);
//   static void check_logs(LogCapture&);  // what the subsystem's log lines never hold
//   static constexpr const char* lkg_name, intent_name;
//
// Host: calls, die_at and die_after (the daemon dies at that call, before or after it did its
// work: it throws), stop_at and stopped (the daemon stops during that call: it is killed, every
// later command refused), hang and hang_all (calls that run until their limit, which passes on
// the clock `now`), limits (what each call was given).

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "moved_aside.hpp"
#include "temp_dir.hpp"
#include "unreadable_file.hpp"
#include "utils/deadline.hpp"

namespace zelkor::testing {

template <class S>
class IntentRecordCases : public ::testing::Test {
protected:
    using Host = typename S::Host;
    using Set = typename S::Set;

    TempDir dir;
    std::string lkg = dir.file(S::lkg_name);
    std::string intent = dir.file(S::intent_name);

    static utils::CommandBudget budget_of(Host& host) {
        return utils::CommandBudget([&host] { return host.now; });
    }
    // A clean deploy of `set`, on `host` (as it is afterwards: its deploy's calls forgotten).
    void deployed(Host& host, const Set& set) {
        ASSERT_TRUE(S::deploy(host, lkg, set, budget_of(host)));
        ASSERT_FALSE(std::filesystem::exists(intent));
        host.calls.clear();
        host.limits.clear();
    }
    static void expect_on_host(const Host& host, const Set& want) {
        EXPECT_THAT(S::on_host(host), ::testing::UnorderedElementsAreArray(want));
    }
};

TYPED_TEST_SUITE_P(IntentRecordCases);

// A deploy that never ended (the daemon died during it) left its record: the next start takes out
// what the record holds and the LKG does not, and nothing else, before it restores the LKG.
TYPED_TEST_P(IntentRecordCases, StartAfterAnInterruptedDeployKeepsOnlyTheLkg) {
    using S = TypeParam;
    const auto e = [](int i) { return S::entry(i); };
    const typename S::Set previous{e(0), e(1)}, next{S::variant_of(e(0)), e(1), e(2)};
    // Killed after the tear-down of the LKG's entries, after two entries of the next set, and
    // after all three.
    const std::pair<std::string, bool> deaths[] = {
        {S::create_call(next[0]), false}, {S::create_call(next[2]), false}, {S::create_call(next[2]), true}};
    for (const auto& [die_at, die_after] : deaths) {
        SCOPED_TRACE(die_at + (die_after ? " (done)" : ""));
        typename S::Host host;
        this->deployed(host, previous);
        S::put_on_host(host, {S::foreign()});
        host.die_at = die_at;
        host.die_after = die_after;
        EXPECT_THROW(S::deploy(host, this->lkg, next, this->budget_of(host)), std::runtime_error);
        ASSERT_TRUE(std::filesystem::exists(this->intent));

        LogCapture logs;
        host.die_at.clear();
        host.calls.clear();
        EXPECT_EQ(S::start(host, this->lkg), std::nullopt);
        this->expect_on_host(host, {S::foreign(), e(0), e(1)});
        EXPECT_FALSE(std::filesystem::exists(this->intent));
        S::check_logs(logs);
        for (const auto& call : host.calls) {
            EXPECT_NE(call, S::remove_call(S::foreign()));
            EXPECT_NE(call, S::create_call(S::foreign()));
        }
    }

    // No record (a clean stop): the restore alone, which leaves what the LKG does not name.
    typename S::Host clean;
    this->deployed(clean, previous);
    S::put_on_host(clean, {S::foreign(), e(2)});
    EXPECT_EQ(S::start(clean, this->lkg), std::nullopt);
    this->expect_on_host(clean, {S::foreign(), e(2), e(0), e(1)});
}

// A record whose entries cannot all be taken out: the start says so as the component's failure,
// does the rest, and keeps the record. An LKG that cannot be read, or is moved aside, leaves every
// entry in place: which of them the restore owns is unknown.
TYPED_TEST_P(IntentRecordCases, StartThatCannotClearAnInterruptedDeployReportsIt) {
    using S = TypeParam;
    const auto e = [](int i) { return S::entry(i); };
    typename S::Host host;
    this->deployed(host, {e(0)});
    host.die_at = S::create_call(e(2));
    EXPECT_THROW(S::deploy(host, this->lkg, {e(1), e(2)}, this->budget_of(host)), std::runtime_error);
    host.die_at.clear();
    this->expect_on_host(host, {e(1)});

    S::refuse(host, S::remove_call(e(1)));
    LogCapture logs;
    EXPECT_EQ(S::start(host, this->lkg), S::not_cleared(e(1)));
    EXPECT_THAT(logs.texts(), ::testing::Contains(S::not_cleared(e(1))));
    this->expect_on_host(host, {e(1), e(0)});
    EXPECT_TRUE(std::filesystem::exists(this->intent));

    this->dir.write(S::lkg_name, "[{");
    typename S::Host unknown;
    S::put_on_host(unknown, {e(1)});
    const auto unread = S::start(unknown, this->lkg);
    ASSERT_TRUE(unread);
    EXPECT_THAT(*unread, ::testing::HasSubstr("; " + S::not_cleared_prefix()));
    this->expect_on_host(unknown, {e(1)});
    EXPECT_TRUE(std::filesystem::exists(this->intent));

    // Nor does one the start has to move aside, which reads as no LKG once it is out of the way.
    for (const auto& c : unreadable_files("[\"caf\xe9\"]")) {
        SCOPED_TRACE(c.kind);
        clear_moved_aside(this->lkg);
        c.make(this->lkg);
        typename S::Host moved;
        S::put_on_host(moved, {e(1)});
        const auto told = S::start(moved, this->lkg);
        const auto aside = moved_aside(this->lkg);
        ASSERT_EQ(aside.size(), 1u);
        ASSERT_TRUE(told);
        EXPECT_THAT(*told, ::testing::HasSubstr("; " + S::not_cleared_prefix() + this->lkg + " was moved aside as " +
                                                aside[0]));
        this->expect_on_host(moved, {e(1)});
        EXPECT_THAT(moved.calls, ::testing::Not(::testing::Contains(S::remove_call(e(1)))));
        EXPECT_TRUE(std::filesystem::exists(this->intent));
    }
}

// A deploy that fails and cannot put the previous set back whole (the daemon stops during it, or
// a removal is refused) keeps its record, and the next start takes out what it left beside the LKG.
TYPED_TEST_P(IntentRecordCases, UnfinishedPutBackKeepsTheRecordForTheNextStart) {
    using S = TypeParam;
    const auto e = [](int i) { return S::entry(i); };
    const typename S::Set next{e(2), e(3)};
    const struct {
        const char* name;
        std::string stop_at;
        std::vector<std::string> refused;
        typename S::Set left;  // on the host after the failed deploy
    } cases[] = {
        {"stopped during a create", S::create_call(e(3)), {}, {e(2)}},
        {"stopped while putting back", S::create_call(e(0)), {S::create_call(e(3))}, {}},
        {"put back refused", "", {S::create_call(e(3)), S::remove_call(e(2))}, {e(2), e(0)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(this->intent);
        typename S::Host host;
        this->deployed(host, {e(0)});
        host.stop_at = c.stop_at;
        for (const auto& call : c.refused) S::refuse(host, call);
        LogCapture logs;
        ASSERT_FALSE(S::deploy(host, this->lkg, next, this->budget_of(host)));
        this->expect_on_host(host, c.left);
        ASSERT_TRUE(std::filesystem::exists(this->intent));
        EXPECT_EQ(read_file(this->intent), S::record_text(next));
        S::check_logs(logs);

        typename S::Host after;
        S::put_on_host(after, S::on_host(host));
        EXPECT_EQ(S::start(after, this->lkg), std::nullopt);
        this->expect_on_host(after, {e(0)});
        EXPECT_FALSE(std::filesystem::exists(this->intent));
    }
}

// Commands that hang hold the changes and the putting back each to their own time, not to the
// command time-out once per command; no command is given less than a second; and whatever was not
// put back stays recorded for the next start.
TYPED_TEST_P(IntentRecordCases, HungCommandsEndWithinTheirTime) {
    using S = TypeParam;
    const auto e = [](int i) { return S::entry(i); };
    const typename S::Set previous{e(0), e(1)}, next{e(2)};
    const struct {
        const char* name;
        bool hang_all;
        std::set<std::string> hang;
        bool as_before;  // the host holds the previous set after the failed deploy
        bool record_kept;
    } cases[] = {
        // Nothing could be changed, nor checked: the record stays.
        {"every command hangs", true, {}, true, true},
        {"the new entry's create hangs", false, {S::create_call(e(2))}, true, false},
        {"the put back hangs", false, {S::create_call(e(2)), S::create_call(e(0))}, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(this->intent);
        typename S::Host host;
        this->deployed(host, previous);
        host.hang_all = c.hang_all;
        host.hang = c.hang;
        const auto started = host.now;
        LogCapture logs;
        ASSERT_FALSE(S::deploy(host, this->lkg, next, this->budget_of(host)));
        // The changes' time and the putting back's, each the least any work has here.
        EXPECT_LE(host.now - started, 2 * utils::kLeastWorkTime);
        for (const auto limit : host.limits) EXPECT_GE(limit, utils::kLeastCommandTime);
        for (const auto& text : logs.texts()) EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("after 0s")));
        S::check_logs(logs);
        if (c.as_before) {
            this->expect_on_host(host, previous);
        } else {
            EXPECT_THAT(S::on_host(host), ::testing::Not(::testing::UnorderedElementsAreArray(previous)));
        }
        EXPECT_EQ(std::filesystem::exists(this->intent), c.record_kept);

        host.hang_all = false;
        host.hang.clear();
        EXPECT_EQ(S::start(host, this->lkg), std::nullopt);
        this->expect_on_host(host, previous);
        EXPECT_FALSE(std::filesystem::exists(this->intent));
    }
}

// What the daemon cannot use at the record (a directory, a fifo, a link, text that is not UTF-8)
// is moved aside and named in a warning. What it held may still be on the host, so it is unknown,
// not absent: the start restores the LKG, takes nothing out and says where the record went, and so
// does the start after it; the next deploy works, and replaces it. A record that reads but does not
// parse may name entries still on the host: the start says so, and the next deploy works all the
// same.
TYPED_TEST_P(IntentRecordCases, RecordThatCannotBeReadBlocksNothing) {
    using S = TypeParam;
    const auto e = [](int i) { return S::entry(i); };
    for (const auto& c : unreadable_files("{\"caf\xe9\": []}")) {
        SCOPED_TRACE(c.kind);
        typename S::Host host;
        this->deployed(host, {e(0)});
        clear_moved_aside(this->intent);
        c.make(this->intent);
        LogCapture logs;
        const auto told = S::start(host, this->lkg);
        const auto aside = moved_aside(this->intent);
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_THAT(logs.texts(), ::testing::Contains(moved_aside_line(this->intent, aside[0], c.reason)));
        EXPECT_THAT(told, ::testing::Optional(::testing::AllOf(
                              ::testing::HasSubstr(S::not_cleared_prefix()),
                              ::testing::HasSubstr(this->intent + " was moved aside as " + aside[0]))));
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(this->intent)));
        this->expect_on_host(host, {e(0)});
        EXPECT_EQ(S::start(host, this->lkg), told) << "a later start tells it too";
        EXPECT_EQ(moved_aside(this->intent).size(), 1u);
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(this->intent)));
        this->expect_on_host(host, {e(0)});
        EXPECT_TRUE(S::deploy(host, this->lkg, {e(1)}, this->budget_of(host)));
        this->expect_on_host(host, {e(1)});
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(this->intent)));
        EXPECT_EQ(S::start(host, this->lkg), std::nullopt) << "the deploy replaced it";
        this->expect_on_host(host, {e(1)});
    }

    typename S::Host host;
    this->deployed(host, {e(0)});
    this->dir.write(S::intent_name, "[{");
    EXPECT_THAT(S::start(host, this->lkg), ::testing::Optional(::testing::HasSubstr(S::not_cleared_prefix())));
    EXPECT_TRUE(S::deploy(host, this->lkg, {e(1)}, this->budget_of(host)));
    this->expect_on_host(host, {e(1)});
    EXPECT_FALSE(std::filesystem::exists(this->intent));
}

REGISTER_TYPED_TEST_SUITE_P(IntentRecordCases, StartAfterAnInterruptedDeployKeepsOnlyTheLkg,
                            StartThatCannotClearAnInterruptedDeployReportsIt,
                            UnfinishedPutBackKeepsTheRecordForTheNextStart, HungCommandsEndWithinTheirTime,
                            RecordThatCannotBeReadBlocksNothing);

}  // namespace zelkor::testing
