#pragma once
// Base fixture of the end-to-end tests: the shared broker, a controller with the controller's
// topology, and a daemon per test on the stand-in host.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../support/edge_daemon.hpp"
#include "../support/moved_aside.hpp"
#include "../support/process_group.hpp"
#include "../support/unreadable_file.hpp"

namespace zelkor::testing {

// A request's params or an expected answer, written as JSON text.
inline nlohmann::json J(const char* text) { return nlohmann::json::parse(text); }

// The processes whose parent is `parent` (the workers of a haproxy or nginx master).
inline std::set<pid_t> children_of(pid_t parent) {
    std::set<pid_t> out;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        std::ifstream in(it->path() / "stat");
        std::string stat;
        if (!std::getline(in, stat)) continue;
        // "pid (comm) state ppid ...": comm may hold blanks, so read after its closing bracket.
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        long ppid = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && ppid == parent) {
            out.insert(static_cast<pid_t>(std::stol(it->path().filename().string())));
        }
    }
    return out;
}

// Whether `parent` has children and all of them are among `before`: a master that was not
// reloaded (workers of an earlier generation may still be ending).
inline ::testing::AssertionResult no_new_children(pid_t parent, const std::set<pid_t>& before) {
    const auto now = children_of(parent);
    if (now.empty()) return ::testing::AssertionFailure() << parent << " has no children";
    for (const pid_t p : now) {
        if (!before.contains(p)) return ::testing::AssertionFailure() << parent << " has a new child " << p;
    }
    return ::testing::AssertionSuccess();
}

// A process that is nobody's service, for a pid file to name (as one does once its own process
// is gone and the number was taken again). It outlives nothing of the test.
class Bystander {
public:
    Bystander() : process_("/bin/sleep", {"600"}) {}
    pid_t pid() const { return process_.pid(); }
    // Not a zombie either: the test reaps it only at its end.
    bool alive() const {
        std::ifstream in("/proc/" + std::to_string(pid()) + "/stat");
        std::string stat;
        std::getline(in, stat);
        return !stat.empty() && stat.find(") Z ") == std::string::npos;
    }

private:
    DaemonProcess process_;
};

class EdgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = e2e_unavailable()) GTEST_SKIP() << *why;
        broker = &shared_broker();
        controller = std::make_unique<EdgeController>(*broker);
    }

    // Starts a daemon against the shared broker and waits until it consumes its queues; the
    // bootstrap request it sent is kept in `announcement`.
    ::testing::AssertionResult serve(EdgeDaemonOptions options = {}) {
        daemon = std::make_unique<EdgeDaemon>(broker->port(), std::move(options));
        if (auto started = daemon->start(); !started) return started;
        if (auto serving = daemon->wait_for("Starting main loop"); !serving) return serving;
        announcement = controller->next_bootstrap_request(daemon->edge_id());
        if (!announcement) return ::testing::AssertionFailure() << "no bootstrap request\n" << daemon->describe();
        return ::testing::AssertionSuccess();
    }

    // A JSON-RPC request to the daemon's control queue; the answer's body, or a failure text.
    EdgeController::Call call(const std::string& method, const std::optional<nlohmann::json>& params = std::nullopt) {
        return controller->call(daemon->edge_id(), method, params);
    }

    // Sends a request whose answer is never awaited.
    void send_only(const std::string& method, const nlohmann::json& params) {
        const std::string id = fresh_uuid();
        controller->send_control(daemon->edge_id(), rpc_request_body(id, method, params), controller->reply_here(id));
    }

    // How often a stand-in was called with exactly `args` (program name first).
    std::size_t times_called(const std::vector<std::string>& args) const {
        const auto calls = daemon->calls();
        return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), args));
    }
    bool called(const std::vector<std::string>& args) const { return times_called(args) > 0; }

    // Stops the daemon with SIGTERM, as an operator does, and starts it again on the same host.
    ::testing::AssertionResult stop_and_serve_again() {
        daemon->signal(SIGTERM);
        if (const auto code = daemon->wait_exit(); code != 0) {
            return ::testing::AssertionFailure() << "the stop did not end with 0\n" << daemon->describe();
        }
        return serve_again_on_the_same_host();
    }

    // Starts the daemon again after it exited, on the same host with the services it left
    // running, and waits until it serves and has asked for its bootstrap.
    ::testing::AssertionResult serve_again_on_the_same_host() {
        if (auto started = daemon->start_again_on_the_same_host(); !started) return started;
        if (auto serving = daemon->wait_for("Starting main loop"); !serving) return serving;
        announcement = controller->next_bootstrap_request(daemon->edge_id());
        if (!announcement) return ::testing::AssertionFailure() << "no bootstrap request\n" << daemon->describe();
        return ::testing::AssertionSuccess();
    }

    // The reply's message, or the error as {"code", "message"}.
    nlohmann::json rpc(const std::string& method, const std::optional<nlohmann::json>& params = std::nullopt) {
        const auto c = call(method, params);
        if (!c.reply) {
            ADD_FAILURE() << "no reply to " << method << "\n" << daemon->describe();
            return nullptr;
        }
        const auto body = nlohmann::json::parse(c.reply->body);
        if (body.contains("result")) return body["result"]["data"]["message"];
        return {{"code", body["error"]["code"]}, {"message", body["error"]["message"]}};
    }

    // The processes on the daemon's host whose command line names `program` and `file` as
    // words, without those whose parent is one of them: a service's masters, not their workers.
    std::vector<pid_t> service_masters(const std::string& program, const std::string& file) const {
        const auto words_of = [](pid_t p) {
            const std::string text = read_file("/proc/" + std::to_string(p) + "/cmdline");
            std::vector<std::string> words;
            std::string word;
            for (const char c : text + ' ') {
                if (c != '\0' && c != ' ') {
                    word += c;
                } else if (!word.empty()) {
                    words.push_back(std::move(word));
                    word.clear();
                }
            }
            return words;
        };
        // A process in the middle of an exec shows no command line for a moment (a haproxy master
        // re-executes itself after each reload), and its workers would pass for masters then: a
        // view in which a named process's parent shows none is taken again. A parent that stays
        // so (a master ended but not reaped) gives the view as it is after a while.
        for (int look = 1;; ++look) {
            std::set<pid_t> named;
            for (const pid_t p : daemon->host_processes()) {
                const auto words = words_of(p);
                if (std::find(words.begin(), words.end(), program) != words.end() &&
                    std::find(words.begin(), words.end(), file) != words.end()) {
                    named.insert(p);
                }
            }
            std::vector<pid_t> masters;
            bool passing = false;
            for (const pid_t p : named) {
                const std::string stat = read_file("/proc/" + std::to_string(p) + "/stat");
                long ppid = 0;
                const auto close = stat.rfind(')');
                char state = 0;
                if (close != std::string::npos && std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 &&
                    !named.contains(static_cast<pid_t>(ppid)) && state != 'Z') {
                    masters.push_back(p);
                    passing = passing || (ppid > 1 && words_of(static_cast<pid_t>(ppid)).empty());
                }
            }
            if (!passing || look == 100) return masters;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // A service the daemon runs, as a test of its pid file sees it.
    struct OwnServiceCase {
        std::string pid_file;  // under /run
        std::string program;
        std::string config;
        std::string method;  // the deploy
        std::function<nlohmann::json(std::uint64_t incarnation)> params;
        std::string done;  // the deploy's answer
        std::function<bool()> serves;
    };

    // The service runs, deployed by `c.method`. Its pid file then names another process, or is
    // damaged: a deploy, and a start of the daemon on the same host, each find the daemon's own
    // service by its command line, so one master runs and serves throughout, and the other
    // process is never signalled. (Serving is waited for: right after a reload a connection may
    // still reach an old worker that is closing.)
    void expect_own_service_found(const OwnServiceCase& c, std::uint64_t& incarnation) {
        ASSERT_EQ(service_masters(c.program, c.config).size(), 1u) << daemon->describe();
        Bystander other;
        const std::pair<const char*, std::string> plantings[] = {
            {"another process", std::to_string(other.pid()) + "\n"}, {"damaged", "12x\n"}};
        for (const auto& [what, text] : plantings) {
            SCOPED_TRACE(c.method + ", pid file: " + what);
            write_on_host(c.pid_file, text);
            ASSERT_EQ(rpc(c.method, c.params(++incarnation)), c.done) << daemon->describe();
            EXPECT_EQ(service_masters(c.program, c.config).size(), 1u) << daemon->describe();
            EXPECT_TRUE(eventually(c.serves)) << daemon->describe();

            write_on_host(c.pid_file, text);
            ASSERT_TRUE(stop_and_serve_again());
            bootstrap();
            EXPECT_EQ(service_masters(c.program, c.config).size(), 1u) << daemon->describe();
            EXPECT_TRUE(eventually(c.serves)) << daemon->describe();
        }
        EXPECT_TRUE(other.alive()) << "the process the pid file named was signalled";
    }

    // A file on the daemon's host, whole ("" when it cannot be read).
    std::string read_on_host(const std::string& path) const { return read_file(in_host(path)); }

    // The service runs, deployed by `c.method`. Then ps ends well but prints no whole table: no
    // table at all, nothing, or only its first lines (tests/host/README.md). A deploy, and a start
    // of the daemon, while it lies believe none of it: nothing tells whether the service runs, so
    // its one master runs on, its pid file stays, and no second one is started. Once ps tells the
    // truth again, a deploy finds that master.
    void expect_a_lying_ps_believed_nowhere(const OwnServiceCase& c, std::uint64_t& incarnation) {
        const auto masters = service_masters(c.program, c.config);
        ASSERT_EQ(masters.size(), 1u) << daemon->describe();
        const std::string named = read_on_host(c.pid_file);
        ASSERT_FALSE(named.empty());
        for (const std::string lie : {"garbage", "empty", "lines=3"}) {
            SCOPED_TRACE(c.method + ", ps: " + lie);
            daemon->fail_on_host("ps * " + lie + "\n");
            const auto answer = rpc(c.method, c.params(++incarnation));
            ASSERT_TRUE(answer.is_object()) << answer << "\n" << daemon->describe();
            EXPECT_NE(answer["message"].get<std::string>().find("printed no whole process table"), std::string::npos)
                << answer;
            EXPECT_EQ(service_masters(c.program, c.config), masters) << daemon->describe();
            EXPECT_EQ(read_on_host(c.pid_file), named);
        }
        ASSERT_TRUE(stop_and_serve_again());
        bootstrap();
        EXPECT_EQ(service_masters(c.program, c.config), masters) << daemon->describe();
        EXPECT_EQ(read_on_host(c.pid_file), named);
        EXPECT_EQ(daemon->count("Removed stale"), 0u) << daemon->describe();

        daemon->fail_on_host("");
        ASSERT_EQ(rpc(c.method, c.params(++incarnation)), c.done) << daemon->describe();
        EXPECT_EQ(service_masters(c.program, c.config).size(), 1u) << daemon->describe();
        EXPECT_TRUE(eventually(c.serves)) << daemon->describe();
    }

    // The service runs, deployed by `c.method`. Then ps leaves its master out of the next listing
    // alone, a table whole in every other way (tests/host/README.md): the deploy's first look. The
    // kernel says the master its pid file names lives, so that table tells nothing: the master
    // serves on, the same process with its pid file in place, no second one is started beside it
    // and no put-back stops it. Once ps tells the truth again, a deploy finds it.
    void expect_a_table_without_the_master_believed_nowhere(const OwnServiceCase& c, std::uint64_t& incarnation) {
        const auto masters = service_masters(c.program, c.config);
        ASSERT_EQ(masters.size(), 1u) << daemon->describe();
        const std::string named = read_on_host(c.pid_file);
        ASSERT_EQ(std::atoi(named.c_str()), masters[0]) << daemon->describe();
        daemon->fail_on_host("ps * once:without=" + std::to_string(masters[0]) + "\n");
        const auto answer = rpc(c.method, c.params(++incarnation));
        ASSERT_TRUE(answer.is_object()) << answer << "\n" << daemon->describe();
        EXPECT_NE(answer["message"].get<std::string>().find("printed no whole process table: pid " +
                                                            std::to_string(masters[0]) +
                                                            " is not in it, though the kernel says it lives"),
                  std::string::npos)
            << answer;
        EXPECT_EQ(service_masters(c.program, c.config), masters) << daemon->describe();
        EXPECT_EQ(read_on_host(c.pid_file), named);
        EXPECT_TRUE(eventually(c.serves)) << daemon->describe();

        daemon->fail_on_host("");
        ASSERT_EQ(rpc(c.method, c.params(++incarnation)), c.done) << daemon->describe();
        EXPECT_EQ(service_masters(c.program, c.config).size(), 1u) << daemon->describe();
        EXPECT_TRUE(eventually(c.serves)) << daemon->describe();
    }

    // The service runs, deployed by `c.method`, and ps is refused once: at the next deploy's first
    // look at the process table, after its files went live. That deploy does not know whether the
    // service ran: it puts its files back and touches no process. The master that served serves
    // on, the same process, neither reloaded nor stopped, and the reply says so (`files_back`).
    void expect_a_refused_ps_to_stop_nothing(const OwnServiceCase& c, std::uint64_t& incarnation,
                                             const std::string& files_back) {
        const auto masters = service_masters(c.program, c.config);
        ASSERT_EQ(masters.size(), 1u) << daemon->describe();
        const auto workers = children_of(masters[0]);
        const std::string config = read_on_host(c.config);
        daemon->fail_on_host("ps * once:1 ps: refused\n");
        const auto answer = rpc(c.method, c.params(++incarnation));
        ASSERT_TRUE(answer.is_object()) << answer << "\n" << daemon->describe();
        const std::string message = answer["message"].get<std::string>();
        EXPECT_NE(message.find("the process table cannot be read: /bin/ps -A -ww -o pid= -o ppid= -o sid= -o "
                               "command= failed (code 1): ps: refused"),
                  std::string::npos)
            << message;
        EXPECT_TRUE(message.ends_with("; " + files_back)) << message;
        EXPECT_EQ(service_masters(c.program, c.config), masters) << daemon->describe();
        EXPECT_TRUE(no_new_children(masters[0], workers));
        EXPECT_EQ(read_on_host(c.config), config) << "the previous files are back";
        EXPECT_TRUE(eventually(c.serves)) << daemon->describe();

        ASSERT_EQ(rpc(c.method, c.params(++incarnation)), c.done) << daemon->describe();
        EXPECT_EQ(service_masters(c.program, c.config), masters) << daemon->describe();
        EXPECT_TRUE(eventually(c.serves)) << daemon->describe();
    }

    // Deploys the service by `c.method` (which starts it) while the stand-in host makes its
    // launcher outlive the daemon's first look at the process table (tests/host/README.md): at
    // that look the launcher heads the master and no pid file is written yet. The deploy succeeds,
    // and when it answers, the pid file names the service: its one master, which serves. The
    // launcher is never taken for it, nor written into the pid file.
    void deploy_past_a_lingering_launcher(const OwnServiceCase& c, std::uint64_t incarnation) {
        write_on_host("/run/zelkor-launcher-outlives-look", "");
        ASSERT_EQ(rpc(c.method, c.params(incarnation)), c.done) << daemon->describe();
        EXPECT_FALSE(std::filesystem::exists(in_host("/run/zelkor-launcher-outlives-look"))) << "no start used it";
        EXPECT_FALSE(std::filesystem::exists(in_host("/run/zelkor-launcher-held"))) << "nothing looked";
        std::ifstream pid_file(in_host(c.pid_file));
        pid_t named = 0;
        ASSERT_TRUE(pid_file >> named) << "no pid in " << c.pid_file << "\n" << daemon->describe();
        EXPECT_TRUE(eventually([&] { return service_masters(c.program, c.config) == std::vector<pid_t>{named}; }))
            << "the pid file names " << named << "\n" << daemon->describe();
        EXPECT_TRUE(eventually(c.serves)) << daemon->describe();
        EXPECT_EQ(daemon->count("The daemon's " + c.program + " runs as pid"), 0u) << daemon->describe();
    }

    // Deploys the service by `c.method` (which starts it) while a master of another machine runs
    // the same program on a file of the same path: a process in a mount namespace of its own that
    // no stand-in host claims, which the daemon's ps therefore lists. It ends right after the
    // deploy's first listing showed it (tests/host/README.md, `end=PID`): gone, or a zombie, by the
    // time the daemon looks at it. The deploy never takes it for the service: it starts its own,
    // whose pid the pid file names, and that one serves.
    void deploy_past_a_master_that_ends_after_the_listing(const OwnServiceCase& c, std::uint64_t incarnation) {
        ASSERT_TRUE(service_masters(c.program, c.config).empty()) << daemon->describe();
        ProcessGroup other("exec /usr/bin/unshare -m /bin/bash -c \"exec -a " + c.program +
                           " /bin/bash -c 'sleep 600; :' -c " + c.config + "\"");
        const std::string other_pid = std::to_string(other.pid());
        ASSERT_TRUE(eventually([&] { return read_file("/proc/" + other_pid + "/cmdline").starts_with(c.program + '\0'); }))
            << "the other machine's master did not start";
        const std::string failures = daemon->state_dir() + "/failures";
        daemon->fail_on_host("ps -A?-ww* once:end=" + other_pid + "\n");
        ASSERT_EQ(rpc(c.method, c.params(incarnation)), c.done) << daemon->describe();
        EXPECT_EQ(read_file(failures), "") << "no listing showed the other machine's master";
        // A zombie until the group goes with the test (its child, a sleep, with it).
        EXPECT_NE(read_file("/proc/" + other_pid + "/stat").find(") Z "), std::string::npos);
        std::ifstream pid_file(in_host(c.pid_file));
        pid_t named = 0;
        ASSERT_TRUE(pid_file >> named) << "no pid in " << c.pid_file << "\n" << daemon->describe();
        EXPECT_NE(named, other.pid());
        EXPECT_TRUE(eventually([&] { return service_masters(c.program, c.config) == std::vector<pid_t>{named}; }))
            << "the pid file names " << named << "\n" << daemon->describe();
        EXPECT_TRUE(eventually(c.serves)) << daemon->describe();
        EXPECT_EQ(daemon->count("The daemon's " + c.program + " runs as pid"), 0u) << daemon->describe();
    }

    // The moments at which a start meets a damaged LKG: the first start after the damage, a second
    // start after a SIGTERM with no deploy between, and a start after a SIGKILL.
    // FailedDeploy: a deploy whose save fails (a directory stands at "{lkg}.tmp", or at that of each
    // of the row's failed_saves, that cannot be moved aside), so that it puts back what ran before,
    // for rows whose put-back keeps what serves.
    enum class LkgMoment { FirstStart, FailedDeploy, SecondStart, StartAfterKill };
    static std::vector<LkgMoment> every_lkg_moment() {
        return {LkgMoment::FirstStart, LkgMoment::FailedDeploy, LkgMoment::SecondStart, LkgMoment::StartAfterKill};
    }

    // One record the daemon keeps, as a row of expect_damaged_lkgs_told_and_left's table.
    struct DamagedLkgRow {
        std::string lkg;        // its path on the daemon's host
        std::string component;  // the status entry whose restore it fails
        // Text that is valid UTF-8 but that the program's own check refuses ("" when none).
        std::string refused;
        // How why it is refused starts: the reason the mark of its move holds ("pfctl refused it: "),
        // or, when such text is not moved aside, the component's status text.
        std::string refused_reason;
        // A picture of what serves from it, which no start may change (rules, aliases, masters).
        std::function<std::string()> serving;
        // Words no host command of such a start may hold (the pass-all file, an alias removed).
        std::vector<std::string> never_run;
        // Called before the damage, gives more checks for after each start (it answers, none of
        // its workers was replaced since); may be empty.
        std::function<std::function<void()>()> checks_from_here;
        // Whether the status tells the failure: not when the bootstrap every status query waits for
        // is itself the deploy that replaces the LKG (the main rule set); the log tells it then.
        bool status_tells = true;
        // The deploy that replaces it, and its answer.
        std::function<nlohmann::json(std::uint64_t incarnation)> deploy;
        nlohmann::json done;
        // Whether a failed deploy's put-back over it is checked (LkgMoment::FailedDeploy): what
        // serves is what served before, and the LKG stays unknown.
        bool put_back_keeps = false;
        // The records beside the LKG whose save a failed deploy finds blocked, one failed deploy
        // each (the LKG's when empty): a deploy may save more than one record.
        std::vector<std::string> failed_saves;
        // Called first for each damage, on the serving daemon (which it may replace): lays what the
        // damage meets, false when it could not; may be empty.
        std::function<bool(std::uint64_t& incarnation)> prepare;
        // The status of the record moved aside from `path` as `aside` for `why`, when it is not an
        // LKG's (lkg_moved_aside_text).
        std::function<std::string(const std::string& path, const std::string& aside, const std::string& why)>
            moved_aside_told;
        // More checks after the deploy that replaced it, told whether the record had been read
        // again (a read that failed for one start: it was restored, not replaced); may be empty.
        std::function<void(bool read_again)> after_deploy;
        // The answer of that deploy when the record had been read again; when not given, it only
        // has to succeed.
        std::optional<nlohmann::json> done_read_again;
        // Whether the deploy that replaces it leaves it (false: a record a deploy leaves none of
        // once it ends, as an intent: nothing stands there after it).
        bool stays_after_deploy = true;
    };

    // A kind of damage of the table's own: a regular file stands at the LKG whose read fails with
    // an I/O error (a process's memory, mounted over it on the daemon's host), for the first start
    // alone. A read that failed tells nothing of the record: that start fails the component with
    // the error naming the LKG and leaves what serves, and nothing is moved aside or marked; once
    // the LKG reads again, the starts after it restore it as they would any good one.
    static constexpr const char* kUnreadableOnce = "unreadable once";

    // The table of damaged LKGs: for each row, each kind of damage (`kinds`, or all of them:
    // a directory, a fifo, a link, bytes that are no UTF-8, the row's refused text, and a read that
    // fails for one start) is put at its LKG while the daemon is down, and at every moment of
    // `moments` the start fails the component naming the LKG and where it went (the same copy each
    // time), runs none of `never_run` and leaves what serves as it serves. A deploy then replaces
    // it: the component is a success again, and nothing of the damage is remembered.
    // To add a record, give its row: the path, the component, what serves from it, its deploy.
    void expect_damaged_lkgs_told_and_left(const std::vector<DamagedLkgRow>& rows, std::uint64_t& incarnation,
                                           const std::vector<LkgMoment>& moments = every_lkg_moment(),
                                           const std::set<std::string>& kinds = {}) {
        for (const auto& row : rows) {
            auto damages = unreadable_files("# caf\xe9\n");
            if (!row.refused.empty()) {
                damages.push_back({"text the program refuses",
                                   [text = row.refused](const std::string& path) {
                                       std::filesystem::remove_all(path);
                                       std::ofstream(path, std::ios::binary) << text;
                                   },
                                   ""});
            }
            damages.push_back({kUnreadableOnce, nullptr, ""});
            for (const auto& damage : damages) {
                if (!kinds.empty() && !kinds.contains(damage.kind)) continue;
                expect_damaged_lkg_row(row, damage, incarnation, moments);
            }
        }
    }

    void expect_damaged_lkg_row(const DamagedLkgRow& row, const UnreadableFile& damage, std::uint64_t& incarnation,
                                const std::vector<LkgMoment>& moments) {
        SCOPED_TRACE(row.lkg + ": " + damage.kind);
        const bool once = std::string(damage.kind) == kUnreadableOnce;
        if (row.prepare && !row.prepare(incarnation)) {
            ADD_FAILURE() << "the ground for the damage is not laid\n" << daemon->describe();
            return;
        }
        const std::string picture = row.serving();
        std::function<void()> still_serves = row.checks_from_here ? row.checks_from_here() : nullptr;
        const std::filesystem::path lkg(row.lkg);
        // The LKG's directory on the daemon's host, held open while the daemon is down.
        const int dir = ::open(in_host(lkg.parent_path().string()).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(dir, 0) << in_host(lkg.parent_path().string());
        const std::unique_ptr<int, void (*)(int*)> closing(new int(dir), [](int* fd) {
            ::close(*fd);
            delete fd;
        });
        const std::string there = "/proc/self/fd/" + std::to_string(dir) + "/" + lkg.filename().string();
        const std::string kept = once ? read_file(there) : std::string();
        // The mount of the unreadable kind goes after the start that met it, whatever that start showed.
        bool mounted = false;
        const auto unmount = [&] {
            if (mounted) {
                EXPECT_TRUE(daemon->run_on_host("/bin/umount " + row.lkg)) << row.lkg;
            }
            mounted = false;
        };
        const std::unique_ptr<bool, std::function<void(bool*)>> unmounting(new bool(true), [&](bool* b) {
            unmount();
            delete b;
        });
        std::optional<std::string> first_told;
        for (const LkgMoment moment : moments) {
            const char* name = moment == LkgMoment::FirstStart     ? "first start"
                               : moment == LkgMoment::FailedDeploy ? "failed deploy"
                               : moment == LkgMoment::SecondStart  ? "second start"
                                                                   : "start after SIGKILL";
            SCOPED_TRACE(name);
            if (moment == LkgMoment::FailedDeploy) {
                if (!row.put_back_keeps) continue;
                const auto saves = row.failed_saves.empty() ? std::vector<std::string>{row.lkg} : row.failed_saves;
                // What stands at the LKG before it: nothing once moved aside, else the file.
                const auto standing = [&]() -> std::optional<std::string> {
                    if (!std::filesystem::exists(std::filesystem::symlink_status(there))) return std::nullopt;
                    return read_file(there);
                };
                const auto before = standing();
                for (const auto& saved : saves) {
                    SCOPED_TRACE("saving " + saved + " fails");
                    const std::string blocked = "/proc/self/fd/" + std::to_string(dir) + "/" +
                                                std::filesystem::path(saved).filename().string() + ".tmp";
                    std::filesystem::create_directory(blocked);
                    std::filesystem::create_directory(blocked + ".moved-aside");
                    const auto answer = row.deploy(++incarnation);
                    EXPECT_NE(answer, row.done) << daemon->describe();
                    EXPECT_EQ(row.serving(), picture) << answer << "\n" << daemon->describe();
                    // A put-back may reload what serves onto the previous files (new workers of the
                    // same masters): what comes after it is checked against what it left.
                    if (still_serves) {
                        still_serves = row.checks_from_here();
                        still_serves();
                    }
                    std::filesystem::remove_all(blocked + ".moved-aside");
                    std::filesystem::remove_all(blocked);
                    // (A record a deploy consumes once it reads again, as an intent, goes by any deploy.)
                    if (!once || row.stays_after_deploy) {
                        EXPECT_EQ(standing(), before) << "nothing of the failed deploy stays at the LKG";
                    }
                }
                if (once) {
                    EXPECT_EQ(before, kept);
                }
                continue;
            }
            daemon->signal(moment == LkgMoment::StartAfterKill ? SIGKILL : SIGTERM);
            const auto exited = daemon->wait_exit();
            ASSERT_TRUE(exited) << daemon->describe();
            if (moment != LkgMoment::StartAfterKill) {
                ASSERT_EQ(*exited, 0) << daemon->describe();
            }
            const bool damaged = !once || moment == LkgMoment::FirstStart;
            if (moment == LkgMoment::FirstStart) {
                clear_moved_aside(there);
                if (once) {
                    // Reading a process's memory at offset 0 fails with EIO.
                    ASSERT_TRUE(daemon->run_on_host("/bin/mount --bind /proc/" + std::to_string(::getpid()) + "/mem " +
                                                    row.lkg));
                    mounted = true;
                } else {
                    damage.make(there);
                }
            }
            const std::size_t calls_before = daemon->calls().size();
            ASSERT_TRUE(serve_again_on_the_same_host());

            const auto calls = daemon->calls();
            for (std::size_t i = calls_before; damaged && i < calls.size(); ++i) {
                std::string line;
                for (const auto& a : calls[i]) line += (line.empty() ? "" : " ") + a;
                for (const auto& word : row.never_run) EXPECT_EQ(line.find(word), std::string::npos) << line;
            }
            EXPECT_EQ(row.serving(), picture) << daemon->describe();
            if (still_serves) still_serves();

            const auto aside = moved_aside(in_host(row.lkg));
            if (once) {
                EXPECT_TRUE(aside.empty()) << "a read that failed is no damage";
                EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(in_host(row.lkg + ".moved-aside"))));
                expect_unreadable_lkg_told(row, damaged, first_told);
                unmount();
                continue;
            }
            ASSERT_LE(aside.size(), 1u) << daemon->describe();
            // Only text the program refuses may stay where it is (as the component says).
            if (!damage.reason.empty()) {
                ASSERT_EQ(aside.size(), 1u) << "not moved aside\n" << daemon->describe();
            }
            std::string told;
            if (!aside.empty()) {
                const std::string mark = read_file(in_host(row.lkg + ".moved-aside"));
                const auto eol = mark.find('\n');
                ASSERT_NE(eol, std::string::npos) << "no mark of the move: " << mark;
                std::string why = mark.substr(eol + 1);
                if (why.ends_with('\n')) why.pop_back();
                if (damage.reason.empty()) {
                    EXPECT_TRUE(why.starts_with(row.refused_reason)) << why;
                } else {
                    EXPECT_EQ(why, damage.reason);
                }
                const std::string aside_path = row.lkg + aside[0].substr(in_host(row.lkg).size());
                told = row.moved_aside_told ? row.moved_aside_told(row.lkg, aside_path, why)
                                            : lkg_moved_aside_text(row.lkg, aside_path, why);
            }
            if (row.status_tells) {
                bootstrap();
                const auto status = rpc("edge-get-status")["services"];
                ASSERT_TRUE(status.contains(row.component)) << status << "\n" << daemon->describe();
                const std::string error = status[row.component].value("error", "");
                if (told.empty()) {
                    EXPECT_TRUE(error.starts_with(row.refused_reason)) << error;
                    told = error;
                }
                EXPECT_EQ(status[row.component],
                          (nlohmann::json{{"error", told}, {"incarnation", 0}, {"state", "FAILURE"}}))
                    << status << "\n" << daemon->describe();
            } else {
                ASSERT_FALSE(told.empty()) << daemon->describe();
                EXPECT_GE(daemon->count(told), 1u) << daemon->describe();
            }
            if (first_told) {
                EXPECT_EQ(told, *first_told) << "the same copy is named at every start";
            }
            first_told = told;
        }

        // A record that read again was restored, not replaced: the deploy after it is one over a
        // known record, which `done` does not describe (done_read_again does, when given).
        const auto answer = row.deploy(++incarnation);
        if (once && row.done_read_again) {
            ASSERT_EQ(answer, *row.done_read_again) << daemon->describe();
        } else if (once) {
            ASSERT_TRUE(answer.is_string()) << answer << "\n" << daemon->describe();
        } else {
            ASSERT_EQ(answer, row.done) << daemon->describe();
        }
        EXPECT_EQ(rpc("edge-get-status")["services"][row.component]["state"], "SUCCESS");
        if (row.stays_after_deploy) {
            EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(in_host(row.lkg))));
        } else {
            EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(in_host(row.lkg))));
        }
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(in_host(row.lkg + ".moved-aside"))))
            << "a deploy that replaced it settles it";
        if (row.after_deploy) row.after_deploy(once);
    }

    // After a start of the unreadable kind: while the LKG could not be read (`unread`) the
    // component fails with the read's error naming it (kept in `told`); once it reads again it is
    // restored, and that error is told no more.
    void expect_unreadable_lkg_told(const DamagedLkgRow& row, bool unread, std::optional<std::string>& told) {
        const std::string error_text = "Input/output error (os error 5)";
        if (unread) {
            std::string found;
            if (row.status_tells) {
                bootstrap();
                const auto status = rpc("edge-get-status")["services"];
                ASSERT_TRUE(status.contains(row.component)) << status << "\n" << daemon->describe();
                found = status[row.component].value("error", "");
                EXPECT_EQ(status[row.component],
                          (nlohmann::json{{"error", found}, {"incarnation", 0}, {"state", "FAILURE"}}))
                    << status << "\n" << daemon->describe();
            } else {
                for (const auto& line : daemon->texts()) {
                    if (line.find(row.lkg) != std::string::npos && line.find(error_text) != std::string::npos) found = line;
                }
            }
            EXPECT_NE(found.find(row.lkg), std::string::npos) << found << "\n" << daemon->describe();
            EXPECT_NE(found.find(error_text), std::string::npos) << found << "\n" << daemon->describe();
            told = found;
            return;
        }
        if (row.status_tells) {
            bootstrap();
            const auto status = rpc("edge-get-status")["services"];
            EXPECT_TRUE(!status.contains(row.component) || status[row.component]["state"] == "SUCCESS")
                << status << "\n" << daemon->describe();
        }
        if (told) {
            for (const auto& line : daemon->texts()) {
                EXPECT_EQ(line.find(*told), std::string::npos) << "restored: " << daemon->describe();
            }
        }
    }

    // The row of a service of the daemon's own (`c`), serving from `lkg`: its one master keeps
    // its pid through every start, is neither reloaded (no new worker) nor stopped, and serves.
    DamagedLkgRow own_service_row(const OwnServiceCase& c, const std::string& lkg, const std::string& component) {
        DamagedLkgRow row;
        row.lkg = lkg;
        row.component = component;
        row.serving = [this, c] {
            std::string pids;
            for (const pid_t p : service_masters(c.program, c.config)) pids += std::to_string(p) + " ";
            return pids;
        };
        row.checks_from_here = [this, c]() -> std::function<void()> {
            const auto masters = service_masters(c.program, c.config);
            EXPECT_EQ(masters.size(), 1u) << daemon->describe();
            std::map<pid_t, std::set<pid_t>> workers;
            for (const pid_t master : masters) workers[master] = children_of(master);
            return [this, c, workers] {
                // Workers of an earlier generation may still be ending; a reload would have made new ones.
                for (const auto& [master, before] : workers) {
                    for (const pid_t child : children_of(master)) {
                        EXPECT_TRUE(before.contains(child)) << "a new worker " << child << ": reloaded";
                    }
                }
                EXPECT_TRUE(eventually(c.serves)) << daemon->describe();
            };
        };
        row.deploy = [this, c](std::uint64_t incarnation) { return rpc(c.method, c.params(incarnation)); };
        row.done = c.done;
        return row;
    }

    // The service runs, deployed by `c.method`, and the daemon stops. Before its next start the
    // service's LKG `lkg` is damaged: text that is not UTF-8, a directory, a fifo, a link, or
    // (`refused`, when given) text the service's program refuses. That start moves it aside and
    // fails the restore of `component`, whose status names the LKG and where it went (for text
    // refused, the program's check and its words); the service is left as it runs: the same
    // master with no new worker, neither reloaded nor stopped, serving; so do a second start after
    // a SIGTERM and a start after a SIGKILL, with no deploy between. With `put_back`, a deploy
    // whose save fails between those starts puts back what ran before, which leaves the service as
    // it runs too. The next deploy works, the component is a success again and the mark of the
    // move is settled.
    enum class PutBack { None, KeepsWhatServes };
    void expect_a_damaged_lkg_told_and_the_service_left(const OwnServiceCase& c, const std::string& lkg,
                                                        const std::string& component, std::uint64_t& incarnation,
                                                        const std::string& refused, PutBack put_back) {
        expect_damaged_lkgs_told_and_left({service_lkg_row(c, lkg, component, refused, put_back)}, incarnation);
    }

    // That row: the service's LKG, which its program's check refuses with `refused`.
    DamagedLkgRow service_lkg_row(const OwnServiceCase& c, const std::string& lkg, const std::string& component,
                                  const std::string& refused, PutBack put_back) {
        DamagedLkgRow row = own_service_row(c, lkg, component);
        row.refused = refused;
        // The program's check and its own words are the reason.
        row.refused_reason = "refused by ";
        row.put_back_keeps = put_back == PutBack::KeepsWhatServes;
        return row;
    }

    // A path on the daemon's host (for one under /run, not the link /var/run, which this side
    // would resolve in its own namespace).
    std::string in_host(const std::string& path) const { return "/proc/" + std::to_string(daemon->pid()) + "/root" + path; }

    // Writes a file on the daemon's host (a path under /run, not /var/run: see in_host).
    void write_on_host(const std::string& path, const std::string& text) const {
        std::ofstream(in_host(path), std::ios::binary | std::ios::trunc) << text;
    }

    // /var/zelkor on the daemon's host mounted again with `mode`: "ro" for a disk that turns
    // read-only under the daemon, "rw" once it is writable again.
    ::testing::AssertionResult remount_state_dir(const std::string& mode) const {
        const std::string command = "/usr/bin/nsenter --mount=/proc/" + std::to_string(daemon->pid()) +
                                    "/ns/mnt -- /bin/mount -o remount," + mode + " /var/zelkor";
        if (std::system(command.c_str()) != 0) return ::testing::AssertionFailure() << command << " failed";
        return ::testing::AssertionSuccess();
    }

    // Bootstraps the daemon with an empty block-all policy (incarnation 1).
    void bootstrap() {
        const auto params = nlohmann::json::parse(R"({"policy": {"incarnation": 1, "default_policy": "block",
            "default_log": false, "tcp_strict": false, "rules": []}})");
        ASSERT_EQ(rpc("edge-bootstrap", params), "Bootstrap done") << daemon->describe();
    }

    // The controller's contract-v1 answer to the announcement, put into the bootstrap queue with
    // this controller's reply queue; gives its id (also its correlation id).
    std::string send_legacy_answer(const nlohmann::json& data) {
        const std::string id = fresh_uuid();
        controller->send_bootstrap(daemon->edge_id(), legacy_bootstrap_body(id, data), controller->reply_here(id));
        return id;
    }

    Broker* broker = nullptr;
    std::unique_ptr<EdgeController> controller;
    std::unique_ptr<EdgeDaemon> daemon;
    std::optional<ControllerMessage> announcement;
};

}  // namespace zelkor::testing
