// No secret reaches a log output: a daemon at level debug, which logs every request body it
// reads, receives requests carrying each form of secret the readers know (deploys that run and
// deploys that are refused) and a body that is no JSON at all; neither its console nor the records
// it sends to syslog show any of the secrets.

#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../support/machine_lock.hpp"
#include "../support/secret_forms.hpp"
#include "edge_test.hpp"
#include "utils/utf8.hpp"

namespace zelkor::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kBrokenBodyPassword = "broken-body-Passw0rd";

// How often `needle` occurs in `text`.
std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

class SecretsE2e : public EdgeTest {
protected:
    // The WAF deploys that go through start nginx on the WAF's fixed local ports.
    MachineLock waf_ports_{"waf-ports"};
};

TEST_F(SecretsE2e, NoSecretReachesTheConsoleOrSyslogAtLevelDebug) {
    EdgeDaemonOptions options;
    options.log_level = "debug";
    options.capture_syslog = true;
    ASSERT_TRUE(serve(options));
    // The interfaces the forms name, so that the deploys get as far as the host lets them.
    std::ofstream(daemon->state_dir() + "/interfaces.json") << R"({"em0": {}, "em1": {}, "lan0": {}})";
    bootstrap();

    // Each request a new incarnation, so that none is skipped as already deployed.
    const auto forms = secret_forms();
    std::uint64_t incarnation = 1;
    int accepted = 0, refused = 0;
    for (const auto& form : forms) {
        auto params = form.params;
        params["incarnation"] = ++incarnation;
        const auto c = call(form.method, params);
        ASSERT_TRUE(c.reply) << form.name << "\n" << daemon->describe();
        ++(nlohmann::json::parse(c.reply->body).contains("result") ? accepted : refused);
    }
    // Deploys that ran through and deploys refused by validation or by a host program alike.
    EXPECT_GT(accepted, 0);
    EXPECT_GT(refused, 0);
    // Bodies that are no JSON, so no reader ever sees them whole: one cut off in the middle of its
    // params, one whose password holds a raw tab (the parser stops inside that string).
    const std::string head = R"({"jsonrpc":"2.0","id":")";
    const std::string broken = R"(","method":"edge-deploy-waf","params":{"incarnation":5,"sites":[{"tls":{"private_key":)" +
                               nlohmann::json(kSecretKey).dump() + R"(,"pass":")" + kBrokenBodyPassword;
    for (const std::string& tail : {std::string(R"(","port":)"), std::string("\tx\"}}]}}")}) {
        const std::string id = fresh_uuid();
        const auto reply = controller->exchange(daemon->edge_id(), head + id + broken + tail, id);
        ASSERT_TRUE(reply) << daemon->describe();
        EXPECT_THAT(reply->body, HasSubstr(R"("message":"Invalid JSON: )")) << reply->body;
        EXPECT_THAT(reply->body, Not(HasSubstr(kBrokenBodyPassword))) << reply->body;
    }

    // Properties that are no UTF-8 (0xff, overlong and surrogate forms, a lone 8-bit CSI) reach
    // both outputs as codes. The reply goes to a queue nobody reads; the next request's shows
    // that the daemon and its channel serve on.
    controller->send_control(daemon->edge_id(), "{}",
                             ControllerProperties{"c\xff\xc0\xaf\xed\xa0\x80\x9b[2J", "q\x9b" "31m\xfe"});
    ASSERT_TRUE(daemon->wait_for("[out] queue: q\\x9b31m\\xfe size: "));
    ASSERT_TRUE(call("edge-get-status").reply) << daemon->describe();

    const std::string console = daemon->out();
    const std::string syslog = daemon->syslog();
    const std::string in_line = "corr-ID: c\\xff\\xc0\\xaf\\xed\\xa0\\x80\\x9b[2J reply-to q\\x9b31m\\xfe";
    EXPECT_THAT(console, HasSubstr(in_line));
    EXPECT_THAT(syslog, HasSubstr(in_line));
    EXPECT_TRUE(utils::is_valid_utf8(console));
    EXPECT_TRUE(utils::is_valid_utf8(syslog));
    // Both outputs carry the debug lines of every delivery: the bodies were logged, masked.
    // The forms, the bootstrap, the broken bodies, the message with those properties, the status.
    const std::size_t deliveries = forms.size() + 5;
    EXPECT_EQ(occurrences(console, "[in] size: "), deliveries) << console;
    EXPECT_EQ(occurrences(syslog, "[in] size: "), deliveries) << syslog;
    EXPECT_EQ(occurrences(console, "[in] body:"), deliveries - 2) << console;
    EXPECT_EQ(occurrences(syslog, "[in] body:"), deliveries - 2) << syslog;
    EXPECT_GE(occurrences(console, "[out] queue: "), deliveries);
    EXPECT_GE(occurrences(syslog, "[out] queue: "), deliveries);

    for (const auto& form : forms) {
        EXPECT_THAT(console, Not(HasSubstr(form.secret))) << form.name;
        EXPECT_THAT(syslog, Not(HasSubstr(form.secret))) << form.name;
        EXPECT_THAT(console, HasSubstr(form.kept)) << form.name;
    }
    for (const std::string& secret : {kSecretKeyMark, kCarpPassword, std::string(kBrokenBodyPassword)}) {
        EXPECT_THAT(console, Not(HasSubstr(secret)));
        EXPECT_THAT(syslog, Not(HasSubstr(secret)));
    }
}

}  // namespace
}  // namespace zelkor::testing
