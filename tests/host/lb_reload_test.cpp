// The LB deploy over Debian's real haproxy on the stand-in host, when haproxy does not confirm the
// new configuration: a reload that cannot load it while the worker serving before it could not be
// asked, and a reload that lands only after the deploy has stopped waiting. Neither answers
// "Deploy LB done", and both leave haproxy running the previous configuration from the previous
// files.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../support/http_backend.hpp"
#include "../support/lb_builders.hpp"
#include "../support/machine_lock.hpp"
#include "../support/temp_dir.hpp"
#include "host.hpp"
#include "lb/model/records.hpp"
#include "lb/model/validate.hpp"

namespace zelkor::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The virtual server's own loopback address, so its ports cannot meet another test's.
constexpr const char* kVip = "127.0.0.64";

// One fast_tcp virtual server on kVip:port; its member is never reached.
std::string lb_on_port(int port) {
    lb::LbData data;
    data.virtual_servers.push_back(
        lb::builders::server("vs", kVip, lb::ProfileType::FastTcp, "p", {std::to_string(port)}));
    data.pools.push_back(lb::builders::pool("p", {lb::builders::member("127.0.0.1", 9)}));
    return lb::serialize_lb_data(data);
}

// One http virtual server on kVip:port with one forwarding rule of `conditions` path conditions.
std::string http_rule_on_port(int port, std::size_t conditions, bool redirect = false) {
    lb::LbData data;
    auto vs = lb::builders::server("vs", kVip, lb::ProfileType::Http, "p", {std::to_string(port)});
    lb::L7Rule rule;
    rule.phase = lb::RulePhase::Forwarding;
    rule.match_strategy = lb::MatchStrategy::All;
    for (std::size_t i = 0; i < conditions; ++i) {
        lb::Match m;
        m.type = lb::MatchType::Path;
        m.op = lb::MatchOp::StartsWith;
        m.value = "/p" + std::to_string(i);
        m.inverse = true;
        rule.match.push_back(std::move(m));
    }
    lb::Action action;
    if (redirect) {
        action.type = lb::ActionType::Redirect;
        action.status = 302;
        action.location = "/elsewhere";
    } else {
        action.type = lb::ActionType::SelectPool;
        action.pool = "p";
    }
    rule.action.push_back(std::move(action));
    vs.rules.push_back(std::move(rule));
    data.virtual_servers.push_back(std::move(vs));
    data.pools.push_back(lb::builders::pool("p", {lb::builders::member("127.0.0.1", 9)}));
    EXPECT_EQ(lb::validate_lb_data(data), std::nullopt);
    return lb::serialize_lb_data(data);
}

// Deploys A, then B with the driver's arguments after the ports; once no reload is under way any
// more, tells what is on disk and which port serves. A port is judged once it has reached the
// state that a correct run ends in, or after 15 s. The switches of haproxy-shim are set from the
// environment: SLOW_RELOAD and END_MASTER for B's reload, KEEP_SF from haproxy's start on (then B
// must serve, and A is deployed once more).
constexpr const char* kReloadScript = R"script(
set -u
driver=$1; a=$2; b=$3; shift 3
serves() { (exec 3<>/dev/tcp/127.0.0.64/$1) 2>/dev/null; }
until_serves() { for i in $(seq 150); do serves $1 && { echo yes; return; }; sleep 0.1; done; echo no; }
until_refuses() { for i in $(seq 150); do serves $1 || { echo no; return; }; sleep 0.1; done; echo yes; }

if [[ -n "${KEEP_SF:-}" ]]; then touch /run/zelkor-haproxy-keep-sf; fi
[[ "$($driver /tmp/a.json)" == "done: Deploy LB done" ]] || exit 10
cp /var/zelkor/haproxy.cfg /tmp/a.cfg
cp /var/zelkor/last-known-good-lb.json /tmp/a.lkg
master=$(cat /var/run/haproxy.pid)
if [[ -n "${SLOW_RELOAD:-}" ]]; then echo "$SLOW_RELOAD" >/run/zelkor-haproxy-slow-reload; fi
if [[ -n "${END_MASTER:-}" ]]; then touch /run/zelkor-haproxy-end-master-on-reload; fi

$driver /tmp/b.json "$@"
if [[ -z "${KEEP_SF:-}" ]]; then
    for i in $(seq 300); do ps -o command= -p "$master" | grep -q -- ' -sf ' || break; sleep 0.1; done
fi
cmp -s /var/zelkor/haproxy.cfg /tmp/a.cfg && echo "config: previous" || echo "config: new"
cmp -s /var/zelkor/last-known-good-lb.json /tmp/a.lkg && echo "lkg: previous" || echo "lkg: new"
if [[ -n "${KEEP_SF:-}" ]]; then
    # A master re-executing itself shows no command line ("[haproxy]"), then the shim's.
    for i in $(seq 300); do command=$(ps -o command= -p "$master"); [[ "$command" == /usr/local/sbin/haproxy* ]] && break; sleep 0.1; done
    echo "master: $command"
    echo "b serves: $(until_serves $b)"
    echo "again: $($driver /tmp/a.json)"
fi
echo "a serves: $(until_serves $a)"
[[ -n "${SLOW_RELOAD:-}" ]] && echo "b serves: $(until_refuses $b)"
now=$(cat /var/run/haproxy.pid 2>/dev/null)
if [[ -n "${END_MASTER:-}" ]]; then
    if [[ -n "$now" && "$now" != "$master" ]] && kill -0 "$now" 2>/dev/null; then echo "master: started again"; else echo "master: none"; fi
fi
kill -TERM "$master" 2>/dev/null
[[ -n "$now" ]] && kill -TERM "$now" 2>/dev/null
exit 0
)script";

class LbReloadOnHost : public ::testing::Test {
protected:
    // haproxy on the address, from this file's tests in any suite or clone on the machine.
    MachineLock vip_lock_{std::string("lb-vip-") + kVip};

    void SetUp() override {
        if (auto why = host_unavailable()) GTEST_SKIP() << "stand-in host unavailable: " << *why;
        ASSERT_TRUE(fs::exists("/usr/sbin/haproxy")) << "Debian's haproxy is missing: run scripts/install-deps";
        port_a = free_tcp_port(kVip);
        do port_b = free_tcp_port(kVip);
        while (port_b == port_a);
        fs::create_directories(seed.path() + "/tmp");
        std::ofstream(seed.path() + "/tmp/a.json") << lb_on_port(port_a);
        std::ofstream(seed.path() + "/tmp/b.json") << lb_on_port(port_b);
    }

    // The script's standard output, with the driver's outcome of B as its first line.
    std::string run(const std::vector<std::string>& driver_args, const std::string& slow_reload = "",
                    const std::vector<std::string>& switches = {}) {
        std::vector<std::string> command{"/usr/bin/env", "SLOW_RELOAD=" + slow_reload};
        command.insert(command.end(), switches.begin(), switches.end());
        command.insert(command.end(), {"/bin/bash", "-c", kReloadScript, "script", kDriverDir + "/driver_lb_deploy",
                                       std::to_string(port_a), std::to_string(port_b)});
        command.insert(command.end(), driver_args.begin(), driver_args.end());
        const auto out = run_on_host(state.path(), seed.path(), command);
        EXPECT_EQ(out.code, 0) << out.stdout_text << out.stderr_text;
        last_stderr = out.stderr_text;
        return out.stdout_text;
    }

    TempDir state;
    TempDir seed;
    int port_a = 0;
    int port_b = 0;
    std::string last_stderr;
};

// B cannot load (its port is taken), and the first "show info" before the reload goes unanswered:
// the old worker's answers must not pass for B's.
TEST_F(LbReloadOnHost, UnansweredShowInfoBeforeAReloadThatFailsIsNoConfirmation) {
    const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in at = loopback_address(kVip, port_b);
    ASSERT_EQ(::bind(taken, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(taken, 1), 0);

    const std::string out = run({"--fail-show-info", "1"});
    ::close(taken);
    EXPECT_THAT(out, HasSubstr("error Other: haproxy did not answer on /tmp/zelkor-lb-admin-proxy.sock with the new "
                               "configuration within 10s\n"))
        << out << last_stderr;
    EXPECT_THAT(out, HasSubstr("config: previous\nlkg: previous\na serves: yes\n")) << out << last_stderr;
    EXPECT_THAT(last_stderr, HasSubstr("haproxy reloaded with the previous configuration"));
}

// B's reload reads the files at once but lands after the deploy has stopped waiting and put A's
// files back: haproxy must end up running A again, and no SIGUSR2 is stacked on the slow reload.
TEST_F(LbReloadOnHost, ReloadLandingAfterTheWaitIsTakenBack) {
    const std::string out = run({}, "13");
    EXPECT_THAT(out, HasSubstr("error Other: haproxy did not answer on /var/run/haproxy.sock with the new "
                               "configuration within 10s\n"))
        << out << last_stderr;
    EXPECT_THAT(out, HasSubstr("config: previous\nlkg: previous\na serves: yes\nb serves: no\n")) << out << last_stderr;
}

// B's reload ends the master (and its worker with it): nothing serves until haproxy is started
// again, on A's files put back, and confirmed.
TEST_F(LbReloadOnHost, ReloadThatEndsTheMasterStartsHaproxyAgainOnThePreviousFiles) {
    const std::string out = run({}, "", {"END_MASTER=1"});
    EXPECT_THAT(out, ::testing::StartsWith("error Other: haproxy master ")) << out << last_stderr;
    EXPECT_THAT(out, HasSubstr(" ended during the reload\n")) << out << last_stderr;
    EXPECT_THAT(out, HasSubstr("config: previous\nlkg: previous\na serves: yes\nmaster: started again\n"))
        << out << last_stderr;
    EXPECT_THAT(last_stderr, HasSubstr("haproxy started again with the previous configuration"));
}

// A master that shows "-sf" after every start and reload, as haproxy versions that do not
// re-execute after loading do: each reload is still confirmed by its new worker.
TEST_F(LbReloadOnHost, MasterThatKeepsSfInItsCommandLineIsStillConfirmed) {
    const std::string out = run({}, "", {"KEEP_SF=1"});
    EXPECT_THAT(out, HasSubstr("done: Deploy LB done\nconfig: new\nlkg: new\n")) << out << last_stderr;
    EXPECT_THAT(out, ::testing::MatchesRegex("(.|\n)*master: [^\n]* -sf\n(.|\n)*")) << out;
    EXPECT_THAT(out, HasSubstr("b serves: yes\nagain: done: Deploy LB done\na serves: yes\n")) << out << last_stderr;
}

// A rule's conditions all stand on each of its action lines. haproxy 2.6 reads lines of any
// length but at most 64 words of one line; past that it refuses the whole file ("too many words")
// rather than cutting the line, so the deploy would fail at the check and the previous
// configuration serve on.
TEST_F(LbReloadOnHost, WidestRuleTheValidatorTakesIsReadByHaproxy) {
    // As many conditions as validation takes fill the line exactly: a redirect spends 7 words
    // before its conditions, a use_backend line 3.
    std::ofstream(seed.path() + "/tmp/a.json") << http_rule_on_port(port_a, 57, true);
    std::ofstream(seed.path() + "/tmp/b.json") << http_rule_on_port(port_b, 61);
    const std::string out = run({});
    EXPECT_THAT(out, HasSubstr("done: Deploy LB done\nconfig: new\nlkg: new\n")) << out << last_stderr;
}

}  // namespace
}  // namespace zelkor::testing
