// scripts/start and scripts/call as an operator uses them: start, bootstrap, status, a stop with
// Ctrl-C that leaves nothing running, and a second start that restores what the first deployed,
// with the state kept under /var.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../support/build_paths.hpp"
#include "../support/daemon_process.hpp"
#include "../support/edge_daemon.hpp"
#include "../support/temp_dir.hpp"

namespace zelkor::testing {
namespace {

const std::string kRepo = std::filesystem::canonical(kHostDir + "/../..").string();
const std::string kBuildDir = std::filesystem::path(ZELKOR_DAEMON_BINARY).parent_path().string();

class Scripts : public ::testing::Test {
protected:
    std::vector<std::string> environment() const {
        return {"ZELKOR_LOCAL_DIR=" + local_.path(), "ZELKOR_BUILD_DIR=" + kBuildDir};
    }

    DaemonProcess& start() {
        runs_.push_back(std::make_unique<DaemonProcess>(kRepo + "/scripts/start", std::vector<std::string>{}, environment()));
        return *runs_.back();
    }

    // A run that a failed check left behind is stopped the way an operator would, so its daemon
    // and broker go with it.
    void TearDown() override {
        for (auto& run : runs_) {
            if (run->wait_exit(std::chrono::milliseconds(0))) continue;
            run->signal(SIGTERM);
            run->wait_exit(std::chrono::seconds(90));
        }
    }

    // scripts/call with `args`; the reply as JSON (null when it printed none).
    nlohmann::json call(const std::vector<std::string>& args) const {
        std::vector<std::string> argv = environment();
        argv.push_back(kRepo + "/scripts/call");
        argv.insert(argv.end(), args.begin(), args.end());
        const auto out = utils::run_command_output({"/usr/bin/env", argv, std::chrono::minutes(3)});
        if (!out) {
            ADD_FAILURE() << utils::display_command_error(out.error());
            return nullptr;
        }
        const auto reply = nlohmann::json::parse(out->stdout_text, nullptr, false);
        if (reply.is_discarded()) {
            ADD_FAILURE() << "scripts/call printed no reply:\n" << out->stdout_text << out->stderr_text;
            return nullptr;
        }
        return reply;
    }

    // Processes that mention `marker` in their command line or environment. epmd, the host's name
    // service of Erlang nodes, is shared by every node and outlives them by design.
    static std::vector<std::string> processes_mentioning(const std::string& marker) {
        std::vector<std::string> found;
        std::error_code ec;
        for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
            const std::string pid = it->path().filename();
            if (pid.find_first_not_of("0123456789") != std::string::npos || pid == std::to_string(::getpid())) continue;
            const std::string dir = it->path().string();
            if (read_file(dir + "/comm") == "epmd\n") continue;
            const std::string cmdline = read_file(dir + "/cmdline");
            if (cmdline.find(marker) != std::string::npos || read_file(dir + "/environ").find(marker) != std::string::npos) {
                found.push_back(pid + " " + cmdline);
            }
        }
        return found;
    }

    // Under /var, as a clone there keeps it (build/local): the host lays a layer of its own over
    // /var, and what the daemon keeps must still land here.
    TempDir local_{"/var/tmp"};
    std::vector<std::unique_ptr<DaemonProcess>> runs_;
};

TEST_F(Scripts, HelpSaysWhatStartDoesInsteadOfStarting) {
    const auto out = utils::run_command_output({kRepo + "/scripts/start", {"--help"}});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->code, 0);
    EXPECT_EQ(out->stdout_text.rfind("usage: scripts/start [--port N] [--fresh] [--help]\n", 0), 0u) << out->stdout_text;
    EXPECT_NE(out->stdout_text.find("--fresh"), std::string::npos);
}

// The code scripts/start ends with is the daemon's own, also when the daemon has ended and been
// reaped by the time the interrupted `wait` returns (the script used to end with 130 then). A
// stand-in daemon that ends at once on the forwarded Ctrl-C and a stand-in broker keep each round
// short; strace on the script's shell slows it enough that rounds land in that window.
TEST_F(Scripts, CtrlCEndsWithTheDaemonsOwnCode) {
    TempDir build;
    std::filesystem::create_directories(build.file("tests/drivers"));
    build.write("zelkor-edge-daemon",
                "#!/usr/bin/perl\n$| = 1; $SIG{INT} = sub { exit 3 }; print \"ready\\n\"; sleep 1000 while 1;\n", 0755);
    // The broker's stand-in is a sleep whose parent reaps it as soon as the stop ends it.
    build.script("tests/drivers/driver_local_broker", R"(pid_file=""
while [ $# -gt 1 ]; do
  case "$1" in --pid-file) pid_file=$2; shift 2 ;; --port | --log) shift 2 ;; *) shift ;; esac
done
(sleep 600 & echo $! > "$pid_file"; wait) >/dev/null 2>&1 &
while [ ! -s "$pid_file" ]; do sleep 0.01; done
echo amqp://guest:guest@127.0.0.1:1/%2F > "$1")");
    const std::vector<std::string> env = {"ZELKOR_LOCAL_DIR=" + local_.path(), "ZELKOR_BUILD_DIR=" + build.path()};
    for (int round = 0; round < 20; ++round) {
        DaemonProcess run(kRepo + "/scripts/start", {}, env);
        ASSERT_TRUE(run.wait_for_output("ready\n", std::chrono::minutes(1))) << run.out() << run.err();
        DaemonProcess tracer("/usr/bin/strace", {"-o", "/dev/null", "-p", std::to_string(run.pid())});
        if (!tracer.wait_for_error("attached", std::chrono::minutes(1))) {
            if (tracer.err().find("Operation not permitted") != std::string::npos) GTEST_SKIP() << "no ptrace here: " << tracer.err();
            FAIL() << tracer.err();
        }
        run.signal(SIGINT);
        const auto code = run.wait_exit(std::chrono::seconds(60));
        ASSERT_TRUE(code) << run.out() << run.err();
        ASSERT_EQ(*code, 3) << "round " << round << "\n" << run.out() << run.err();
        tracer.wait_exit(std::chrono::seconds(60));
    }
}

TEST_F(Scripts, BootstrapStatusStopAndRestoreOnTheNextStart) {
    if (auto why = e2e_unavailable()) GTEST_SKIP() << *why;
    const nlohmann::json policy = nlohmann::json::parse(R"({"policy": {"incarnation": 1, "default_policy": "block",
        "rules": [{"name": "ssh", "action": "pass", "direction": "in", "source": "any", "destination": "any",
                   "category": "system", "service": {"proto": "tcp", "dst_ports": ["22"]}}]}})");

    auto& first = start();
    const auto done = call({"edge-bootstrap", policy.dump()});
    ASSERT_EQ(done["result"]["data"]["message"], "Bootstrap done") << done.dump(2) << "\n" << first.out() << first.err();
    const auto status = call({"edge-get-status"});
    EXPECT_EQ(status["result"]["data"]["message"]["services"]["fw"]["state"], "SUCCESS") << status.dump(2);

    // The stop reaches the daemon, then the broker; every process of the run is gone with it.
    const std::string broker_pid = read_file(local_.file("broker.pid"));
    ASSERT_FALSE(broker_pid.empty());
    const std::string node = "zelkor-test-" + broker_pid.substr(0, broker_pid.find('\n')) + "-";
    ASSERT_FALSE(processes_mentioning(node).empty());
    first.signal(SIGINT);
    const auto code = first.wait_exit(std::chrono::seconds(10));
    ASSERT_TRUE(code) << "scripts/start did not stop within 10 s\n" << first.out() << first.err();
    EXPECT_EQ(*code, 0) << first.out() << first.err();
    EXPECT_NE(first.out().find("Daemon has stopped"), std::string::npos) << first.out();
    EXPECT_EQ(processes_mentioning(node), std::vector<std::string>{});
    EXPECT_EQ(processes_mentioning(local_.path()), std::vector<std::string>{});
    EXPECT_FALSE(std::filesystem::exists(local_.file("broker.url")));

    // The next run restores the policy from the copies kept under the local directory.
    auto& second = start();
    ASSERT_TRUE(second.wait_for_output("Starting main loop", std::chrono::minutes(3))) << second.out() << second.err();
    const std::string out = second.out();
    EXPECT_NE(out.find("Loaded LKG for anchor 'system' from /var/zelkor/last-known-good-policy-system.conf"),
              std::string::npos) << out;
    EXPECT_NE(out.find("PF initialized with last known good config (v2: true)"), std::string::npos) << out;
    second.signal(SIGINT);
    EXPECT_EQ(second.wait_exit(std::chrono::seconds(60)), 0) << second.out() << second.err();
    // Both runs are in the kept log.
    const std::string log = read_file(local_.file("daemon.log"));
    EXPECT_NE(log.find("Bootstrap done"), std::string::npos);
    EXPECT_NE(log.find("PF initialized with last known good config (v2: true)"), std::string::npos);
}

}  // namespace
}  // namespace zelkor::testing
