// How many conditions a rule may hold, per action: each action writes one line that ends in all
// of its rule's conditions, and haproxy 2.6 refuses a file with a line of more than 64 words. For
// every action type, the most conditions the validation takes must pass the real haproxy's check
// and one more must be refused by it ("too many words"), so the bound is neither loose nor too
// tight.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../support/lb_builders.hpp"
#include "../support/temp_dir.hpp"
#include "host.hpp"
#include "lb/haproxy_config.hpp"
#include "lb/model/records.hpp"
#include "lb/model/validate.hpp"

namespace zelkor::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// One action of `type` with the fields it needs, in the phase that takes it.
lb::L7Rule rule_with(lb::ActionType type, lb::MatchStrategy strategy, std::size_t conditions) {
    lb::L7Rule rule;
    rule.match_strategy = strategy;
    lb::Action action;
    action.type = type;
    bool response = false;
    switch (type) {
        case lb::ActionType::SelectPool:
            rule.phase = lb::RulePhase::Forwarding;
            action.pool = "p";
            break;
        case lb::ActionType::Redirect:
            rule.phase = lb::RulePhase::Forwarding;
            action.status = 302;
            action.location = "/elsewhere";
            break;
        case lb::ActionType::Reject:
            rule.phase = lb::RulePhase::Access;
            action.status = 403;
            break;
        case lb::ActionType::Drop: rule.phase = lb::RulePhase::Access; break;
        case lb::ActionType::HeaderRewrite:
        case lb::ActionType::HeaderDelete:
            rule.phase = lb::RulePhase::RequestRewrite;
            action.name = "X-Test";
            if (type == lb::ActionType::HeaderRewrite) action.value = "a value with blanks";
            break;
        case lb::ActionType::ResponseHeaderRewrite:
        case lb::ActionType::ResponseHeaderDelete:
            rule.phase = lb::RulePhase::ResponseRewrite;
            response = true;
            action.name = "X-Test";
            if (type == lb::ActionType::ResponseHeaderRewrite) action.value = "a value with blanks";
            break;
    }
    for (std::size_t i = 0; i < conditions; ++i) {
        lb::Match m;
        m.type = response ? lb::MatchType::Header : lb::MatchType::Path;
        if (response) m.name = "X-C" + std::to_string(i);
        m.op = lb::MatchOp::StartsWith;
        m.value = "/p" + std::to_string(i);
        m.inverse = i % 2 == 1;
        rule.match.push_back(std::move(m));
    }
    rule.action.push_back(std::move(action));
    return rule;
}

lb::LbData config_with(const lb::L7Rule& rule) {
    lb::LbData data;
    auto vs = lb::builders::server("vs", "127.0.0.65", lb::ProfileType::Http, "p", {"8080"});
    vs.rules.push_back(rule);
    data.virtual_servers.push_back(std::move(vs));
    data.pools.push_back(lb::builders::pool("p", {lb::builders::member("127.0.0.1", 9)}));
    return data;
}

// The most conditions validate_lb_data takes on a rule of this action and strategy.
std::size_t validated_bound(lb::ActionType type, lb::MatchStrategy strategy) {
    std::size_t n = 0;
    while (n < 100 && !lb::validate_lb_data(config_with(rule_with(type, strategy, n + 1)))) ++n;
    return n;
}

TEST(LbRuleWordsOnHost, EachActionTakesAsManyConditionsAsHaproxyReadsOnItsLine) {
    if (auto why = host_unavailable()) GTEST_SKIP() << "stand-in host unavailable: " << *why;
    ASSERT_TRUE(fs::exists("/usr/sbin/haproxy")) << "Debian's haproxy is missing: run scripts/install-deps";

    const struct {
        lb::ActionType type;
        lb::MatchStrategy strategy;
        std::size_t bound;  // 64 words, less those of the action before its conditions
    } cases[] = {
        {lb::ActionType::SelectPool, lb::MatchStrategy::All, 61},
        {lb::ActionType::SelectPool, lb::MatchStrategy::Any, 31},
        {lb::ActionType::Redirect, lb::MatchStrategy::All, 57},
        {lb::ActionType::Redirect, lb::MatchStrategy::Any, 29},
        {lb::ActionType::Reject, lb::MatchStrategy::All, 59},
        {lb::ActionType::Drop, lb::MatchStrategy::All, 61},
        {lb::ActionType::Drop, lb::MatchStrategy::Any, 31},
        {lb::ActionType::HeaderRewrite, lb::MatchStrategy::All, 59},
        {lb::ActionType::HeaderDelete, lb::MatchStrategy::All, 60},
        {lb::ActionType::HeaderDelete, lb::MatchStrategy::Any, 30},
        {lb::ActionType::ResponseHeaderRewrite, lb::MatchStrategy::Any, 30},
        {lb::ActionType::ResponseHeaderDelete, lb::MatchStrategy::All, 60},
    };

    TempDir seed;
    fs::create_directories(seed.path() + "/tmp");
    std::string script = "set -u\n";
    std::vector<std::string> names;
    for (const auto& c : cases) {
        const std::string name = fmt::format("{}-{}", lb::wire_name(c.type), lb::wire_name(c.strategy));
        EXPECT_EQ(validated_bound(c.type, c.strategy), c.bound) << name;
        for (const std::size_t n : {c.bound, c.bound + 1}) {
            const std::string file = fmt::format("/tmp/{}-{}.cfg", name, n);
            std::ofstream(seed.path() + file) << lb::render_haproxy_config(config_with(rule_with(c.type, c.strategy, n)));
            script += fmt::format(
                "if out=$(/usr/local/sbin/haproxy -c -f {0} 2>&1); then echo '{0}: valid'; "
                "else echo \"{0}: refused $(grep -c 'too many words' <<<\"$out\")\"; fi\n",
                file);
        }
        names.push_back(name);
    }

    TempDir state;
    const auto out = run_on_host(state.path(), seed.path(), {"/bin/bash", "-c", script});
    ASSERT_EQ(out.code, 0) << out.stdout_text << out.stderr_text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::size_t bound = cases[i].bound;
        EXPECT_THAT(out.stdout_text, HasSubstr(fmt::format("/tmp/{}-{}.cfg: valid\n", names[i], bound)));
        EXPECT_THAT(out.stdout_text, HasSubstr(fmt::format("/tmp/{}-{}.cfg: refused 1\n", names[i], bound + 1)));
    }
}

}  // namespace
}  // namespace zelkor::testing
