// The stand-in programs themselves, run directly with their state in a scratch directory: the
// integration tests of every subsystem rely on these answers.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "../support/temp_dir.hpp"
#include "host.hpp"
#include "routes/ops.hpp"

namespace zelkor::testing {
namespace {

class Standin : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("ZELKOR_HOST_STATE", state.path().c_str(), 1); }
    // Unset again so that nothing run after this test goes on pointing at its scratch directory.
    void TearDown() override { ::unsetenv("ZELKOR_HOST_STATE"); }

    // The args are taken by value so the path of standin.py and the program name can be put in
    // front, in the order the client's run_directly uses when no server is reachable. For example,
    // run("pfctl", {"-e"}) starts /usr/bin/python3 <kHostDir>/standin.py pfctl -e with a 30 second
    // limit.
    utils::CommandOutput run(const std::string& program, std::vector<std::string> args) {
        args.insert(args.begin(), {kHostDir + "/standin.py", program});
        auto out = utils::run_command_output({"/usr/bin/python3", args, std::chrono::seconds(30)});
        // EXPECT rather than ASSERT: a run that does not finish is recorded as a failure, but the
        // test goes on. The caller then gets code -1 and empty streams, which fail its own checks
        // instead of dereferencing an empty result.
        EXPECT_TRUE(out.has_value());
        return out ? *out : utils::CommandOutput{"", "", -1};
    }
    utils::CommandOutput pfctl(std::vector<std::string> args) { return run("pfctl", std::move(args)); }
    // Parent directories are made first, so nested names such as "pf/states" can be written.
    // std::ofstream truncates, so writing the same name again replaces the file; the rule-check
    // loop depends on this when it reuses "r.conf" for each case.
    void put(const std::string& name, const std::string& text) {
        std::filesystem::create_directories(std::filesystem::path(state.file(name)).parent_path());
        std::ofstream(state.file(name)) << text;
    }

    TempDir state;
};

TEST_F(Standin, PfctlEnableAnswersLikePf) {
    const auto first = pfctl({"-e"});
    const auto second = pfctl({"-e"});

    EXPECT_EQ(first.code, 0);
    EXPECT_EQ(second.code, 1);
    EXPECT_EQ(second.stderr_text, "pfctl: pf already enabled\n");
    EXPECT_EQ(call_log(state.path()), (std::vector<std::vector<std::string>>{{"pfctl", "-e"}, {"pfctl", "-e"}}));
}

// Each line of "failures" names an operation, a pattern, an exit code and a text. "l?" matches the
// anchor "lb" but not "dns". The C++ "\\n" writes a literal backslash-n into the file, and the
// expected stderr on the matching call shows it turned into a newline.
TEST_F(Standin, FailuresFileFailsMatchingOperationsOnly) {
    put("failures", "# op pattern code text\nload-anchor l? 3 DIOCXCOMMIT: Device busy\\nsecond line\n"
                    "table-replace * 2\n");
    put("rules.conf", "pass all\n");

    // The four calls differ in one way each: the anchor matches; the anchor does not match; the
    // call is a -n check rather than a load; and the call is a table replace, which falls under
    // the second rule.
    const auto matching = pfctl({"-a", "lb", "-f", state.file("rules.conf")});
    const auto other_anchor = pfctl({"-a", "dns", "-f", state.file("rules.conf")});
    const auto check = pfctl({"-a", "lb", "-n", "-f", state.file("rules.conf")});
    const auto table = pfctl({"-a", "lb", "-t", "t", "-T", "replace", "-f", state.file("rules.conf")});

    EXPECT_EQ(matching.code, 3);
    EXPECT_EQ(matching.stderr_text, "DIOCXCOMMIT: Device busy\nsecond line\n");
    // A load that was made to fail leaves no anchor file behind.
    EXPECT_FALSE(std::filesystem::exists(state.file("pf/anchors/lb.conf")));
    EXPECT_EQ(other_anchor.code, 0);
    EXPECT_EQ(check.code, 0);
    EXPECT_EQ(table.code, 2);
    // The "table-replace * 2" rule gives no text, so the expected stderr is a message naming the
    // operation and the table "t".
    EXPECT_EQ(table.stderr_text, "standin: table-replace t failed\n");
    // All four calls are logged, the failed ones as well.
    EXPECT_EQ(call_log(state.path()).size(), 4u);
}

// A slow call: it takes its time, then answers as if no rule had matched.
TEST_F(Standin, AWaitRuleSlowsACallDownWithoutFailingIt) {
    // The wait rule only delays the listing. The checks below find the ordinary output with code 0
    // and no stderr, as if no rule had matched.
    put("failures", "show-rules l? wait=0.01\n");
    put("rules.conf", "pass all\n");
    // The anchor must be loaded first, or there is nothing to list.
    ASSERT_EQ(pfctl({"-a", "lb", "-f", state.file("rules.conf")}).code, 0);

    const auto listing = pfctl({"-a", "lb", "-s", "rules"});

    EXPECT_EQ(listing.code, 0);
    EXPECT_EQ(listing.stdout_text, "pass all\n");
    EXPECT_EQ(listing.stderr_text, "");
}

// A listing without end: the call prints its output again and again for as long as it is read,
// and a reader with a bound ends it there.
TEST_F(Standin, AnEndlessCallPrintsItsOutputAgainAndAgain) {
    put("failures", "show-rules l? endless\n");
    put("rules.conf", "pass all\n");
    ASSERT_EQ(pfctl({"-a", "lb", "-f", state.file("rules.conf")}).code, 0);
    // The "dns" anchor is loaded so that the check at the end can show the endless rule leaves
    // calls on other anchors alone.
    ASSERT_EQ(pfctl({"-a", "dns", "-f", state.file("rules.conf")}).code, 0);

    const std::string listing = "/usr/bin/python3 " + kHostDir + "/standin.py pfctl -a lb -s rules";
    // Each "pass all\n" is 9 bytes, so head -c 90 takes exactly ten copies. The pipeline can only
    // finish within its 60 seconds once the endless writer stops after head has exited.
    const auto head = utils::run_command_output({"/bin/sh", {"-c", listing + " | head -c 90"}, std::chrono::seconds(60)});
    ASSERT_TRUE(head) << utils::display_command_error(head.error());
    std::string ten;
    for (int i = 0; i < 10; ++i) ten += "pass all\n";
    EXPECT_EQ(head->stdout_text, ten);

    // output_max is 4 << 20, which is 4 MiB. The endless listing must run past this bound, so the
    // expected result is an OutputLimit error rather than a timeout.
    const utils::CommandSpec bounded{.program = "/usr/bin/python3",
                                     .args = {kHostDir + "/standin.py", "pfctl", "-a", "lb", "-s", "rules"},
                                     .timeout = std::chrono::seconds(60),
                                     .output_max = std::size_t{4} << 20};
    const auto ended = utils::run_command_output(bounded);
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().kind, utils::CommandError::Kind::OutputLimit);
    // The rule's pattern "l?" does not match "dns", so that anchor still lists its rules once.
    EXPECT_EQ(pfctl({"-a", "dns", "-s", "rules"}).stdout_text, "pass all\n");
}

TEST_F(Standin, RuleCheckAcceptsPfShapesAndRejectsOthers) {
    struct Case {
        const char* name;
        std::string text;
        std::string error;  // empty: accepted
    };
    // The accepted rule set covers a macro, "set skip", a table continued with a backslash, a
    // table whose braces span two lines, a comment, "no nat", nat with a macro interface, and both
    // kinds of anchor. Each rejected case is one line of bad shape, with the expected line number
    // of the error.
    const Case cases[] = {
        {"rule set", "ext = \"em0\"\nset skip on lo0\ntable <web> persist { 10.0.0.1, \\\n 10.0.0.2 }\n"
                     "table <ssh> { 10.1.0.1\n 10.1.0.2 }\n# comment\nno nat on em0 from any to 10.0.0.0/8\n"
                     "nat on $ext from 10.0.0.0/8 to any -> ($ext)\nrdr-anchor \"dns\"\nanchor \"user\"\n"
                     "pass in quick on em0 proto tcp to port { 22 80 } keep state\nblock drop all\n",
         ""},
        {"empty", "", ""},
        {"unknown keyword", "pass all\nallow everything\n", "{F}:2: syntax error\n"},
        {"open brace", "pass all\npass in proto tcp to port { 22\n", "{F}:2: syntax error\n"},
        {"odd quote", "anchor \"user\n", "{F}:1: syntax error\n"},
        {"no without nat", "no pass all\n", "{F}:1: syntax error\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put("r.conf", c.text);
        const auto out = pfctl({"-n", "-f", state.file("r.conf")});
        // An empty error string means the case must be accepted; stderr is printed with a failure
        // to show why it was not.
        if (c.error.empty()) {
            EXPECT_EQ(out.code, 0) << out.stderr_text;
        } else {
            EXPECT_EQ(out.code, 1);
            std::string want = c.error;
            // "{F}" stands for the path of the checked file, which is different on every run.
            // Every case with an error contains "{F}", so find always succeeds here.
            want.replace(want.find("{F}"), 3, state.file("r.conf"));
            // The expected stderr is the line-level error followed by pfctl's closing summary
            // line.
            EXPECT_EQ(out.stderr_text, want + "pfctl: Syntax error in config file: pf rules not loaded\n");
        }
    }
    // Reading a missing file fails with the file's path and the system's message.
    EXPECT_EQ(pfctl({"-f", state.file("missing.conf")}).stderr_text,
              "pfctl: " + state.file("missing.conf") + ": No such file or directory\n");
    // Every call above was a -n check or failed, so the main ruleset was never written.
    EXPECT_FALSE(std::filesystem::exists(state.file("pf/main.conf")));
}

TEST_F(Standin, VerboseListingsPutACounterLineAfterEachRule) {
    put("main.conf", "set skip on lo0\nnat on em0 from 10.0.0.0/8 to any -> (em0)\nnat-anchor \"user\"\n"
                     "pass in on em0 proto tcp from any to any port 22 keep state\nanchor \"user\"\n");
    put("user.conf", "block drop in on em0 from 192.0.2.0/24 to any\n");
    // counters.json is keyed first by anchor, where "" is the main ruleset, and then by the exact
    // rule text. Rules that have no entry, and the whole "user" anchor, get the all-zero counter
    // line.
    put("counters.json", R"j({"rules": {"": {"pass in on em0 proto tcp from any to any port 22 keep state":
                                               {"evaluations": 12, "packets": 40, "bytes": 5120, "states": 1},
                                           "nat on em0 from 10.0.0.0/8 to any -> (em0)":
                                               {"evaluations": 123456789, "packets": 400000, "bytes": 98765432100,
                                                "states": 123456, "creations": 9876543}},
                                        "user": {}}})j");
    ASSERT_EQ(pfctl({"-f", state.file("main.conf")}).code, 0);
    ASSERT_EQ(pfctl({"-a", "user", "-f", state.file("user.conf")}).code, 0);

    // The main listing shows the anchor line with " all" appended and then its own counters. The
    // pass rule has no "creations" key, yet its expected Inserted line shows 1, the same as its
    // states count.
    const auto rules = pfctl({"-s", "rules", "-v"});
    const auto nat = pfctl({"-sn", "-v"});
    const auto user = pfctl({"-a", "user", "-s", "rules", "-v"});
    // "fip" was never loaded: listing it succeeds and prints nothing.
    const auto empty = pfctl({"-a", "fip", "-sn", "-v"});

    // pfctl's widths: a count wider than its column pushes the rest on, and six digits of
    // states meet the bracket.
    const std::string inserted = "  [ Inserted: uid 0 pid 4242 State Creations: 0     ]\n";
    // These are the counter lines expected for a rule that has no counters.
    const std::string zero = "  [ Evaluations: 0         Packets: 0         Bytes: 0           States: 0     ]\n";
    EXPECT_EQ(rules.stdout_text,
              "pass in on em0 proto tcp from any to any port 22 keep state\n"
              "  [ Evaluations: 12        Packets: 40        Bytes: 5120        States: 1     ]\n"
              "  [ Inserted: uid 0 pid 4242 State Creations: 1     ]\n"
              "anchor \"user\" all\n" +
                  zero + inserted);
    EXPECT_EQ(nat.stdout_text, "nat on em0 from 10.0.0.0/8 to any -> (em0)\n"
                               "  [ Evaluations: 123456789  Packets: 400000    Bytes: 98765432100  States: 123456]\n"
                               "  [ Inserted: uid 0 pid 4242 State Creations: 9876543]\n"
                               "nat-anchor \"user\" all\n" +
                                   zero + inserted);
    // The anchor's listing carries its own counter lines, all zero because the "user" entry is
    // empty.
    EXPECT_EQ(user.stdout_text, "block drop in on em0 from 192.0.2.0/24 to any\n" + zero + inserted);
    EXPECT_EQ(empty.code, 0);
    EXPECT_EQ(empty.stdout_text, "");
}

// A lying program ends well having done nothing: "garbage" prints a line that is no listing,
// "empty" nothing at all.
TEST_F(Standin, ALyingProgramEndsWellWithoutItsListing) {
    // The real rules are loaded first, so the fourth case shows what a listing looks like once the
    // "once:" rule has been used up.
    put("main.conf", "nat on em0 from 10.0.0.0/8 to any -> (em0)\npass all\n");
    ASSERT_EQ(pfctl({"-f", state.file("main.conf")}).code, 0);
    // The "once:garbage" rule on show-rules applies only to the first matching call. The cases run
    // in order: the third gets the garbage line and the fourth the real listing.
    put("failures", "show-nat * garbage\nnetstat *link empty\nshow-rules * once:garbage\n");
    const struct {
        const char* program;
        std::vector<std::string> args;
        const char* out;
    } cases[] = {
        {"pfctl", {"-sn", "-v"}, "### not a listing ###\n"},
        {"netstat", {"-biW", "-f", "link"}, ""},
        {"pfctl", {"-s", "rules"}, "### not a listing ###\n"},
        {"pfctl", {"-s", "rules"}, "pass all\n"},
    };
    // Each lying call must still look successful: code 0 and an empty stderr, with only stdout
    // telling that something is wrong.
    for (const auto& c : cases) {
        const auto out = run(c.program, c.args);
        EXPECT_EQ(out.code, 0) << c.program;
        EXPECT_EQ(out.stdout_text, c.out) << c.program;
        EXPECT_EQ(out.stderr_text, "") << c.program;
    }
}

TEST_F(Standin, TablesAreReplacedShownWithCountersAndKilled) {
    // The "# second" comment in the table file is dropped; only the addresses make up the table.
    put("t.conf", "10.0.0.1\n10.0.0.2 # second\n");
    put("counters.json", R"({"tables": {"lb": {"lb_udp_p1": {"10.0.0.1":
                              {"in_packets": 5, "in_bytes": 500, "out_packets": 4, "out_bytes": 400}}}}})");

    ASSERT_EQ(pfctl({"-a", "lb", "-t", "lb_udp_p1", "-T", "replace", "-f", state.file("t.conf")}).code, 0);
    // The plain "show" at 473 prints just the addresses, indented by three spaces. The -v show
    // adds a counter block under each address.
    const auto shown = pfctl({"-a", "lb", "-t", "lb_udp_p1", "-T", "show", "-v"});
    const auto plain = pfctl({"-a", "lb", "-t", "lb_udp_p1", "-T", "show"});
    ASSERT_EQ(pfctl({"-a", "lb", "-t", "lb_udp_p1", "-T", "kill"}).code, 0);
    const auto gone = pfctl({"-a", "lb", "-t", "lb_udp_p1", "-T", "show", "-v"});

    EXPECT_EQ(plain.stdout_text, "   10.0.0.1\n   10.0.0.2\n");
    // z is the all-zero counter line for the directions that counters.json does not give. Only the
    // first address's block is compared, by cutting the output at the second address. The cleared
    // time shown is the epoch.
    const std::string z = "[ Packets: 0                  Bytes: 0                  ]\n";
    EXPECT_EQ(shown.stdout_text.substr(0, shown.stdout_text.find("   10.0.0.2")),
              "   10.0.0.1\n\tCleared:     Thu Jan  1 00:00:00 1970\n\tIn/Block:    " + z +
                  "\tIn/Pass:     [ Packets: 5                  Bytes: 500                ]\n\tIn/XPass:    " + z +
                  "\tOut/Block:   " + z +
                  "\tOut/Pass:    [ Packets: 4                  Bytes: 400                ]\n\tOut/XPass:   " + z);
    // After "kill" the table is gone, so showing it fails with code 1.
    EXPECT_EQ(gone.code, 1);
    EXPECT_EQ(gone.stderr_text, "pfctl: Table does not exist.\n");
}

TEST_F(Standin, StateDumpAndKillById) {
    const std::string a = "all udp 10.0.0.5:53 (192.0.2.1:53) <- 198.51.100.7:5353       MULTIPLE:SINGLE\n"
                          "   age 00:00:10, expires in 00:00:50, 1:1 pkts, 76:120 bytes, rule 3\n"
                          "   id: 5f1e2d3c00000001 creatorid: 0a0b0c0d\n";
    const std::string b = "all tcp 10.0.0.6:80 <- 198.51.100.8:40000       ESTABLISHED:ESTABLISHED\n"
                          "   age 00:01:00, expires in 24:00:00, 9:9 pkts, 900:900 bytes, rule 4\n"
                          "   id: 5f1e2d3c00000002 creatorid: 0a0b0c0d\n";
    // The state dump is served verbatim from "pf/states".
    put("pf/states", a + b);

    EXPECT_EQ(pfctl({"-s", "state", "-vv"}).stdout_text, a + b);
    // -k id with "id/creatorid" removes exactly that state, and the next dump shows only b.
    EXPECT_EQ(pfctl({"-k", "id", "-k", "5f1e2d3c00000001/0a0b0c0d"}).code, 0);
    EXPECT_EQ(pfctl({"-s", "state", "-vv"}).stdout_text, b);
    // Only the exit code of killing by source and destination address is checked.
    EXPECT_EQ(pfctl({"-K", "0.0.0.0/0", "-K", "10.0.0.6"}).code, 0);
}

TEST_F(Standin, KldloadSysctlAndNetstat) {
    // The second load of the same module fails with kldload's message.
    EXPECT_EQ(run("kldload", {"pf"}).code, 0);
    const auto again = run("kldload", {"pf"});
    EXPECT_EQ(again.code, 1);
    EXPECT_EQ(again.stderr_text, "kldload: can't load pf: module already loaded or in kernel\n");

    // Setting a sysctl prints the old and new value. -n then prints the value alone, so the set is
    // kept in state.
    EXPECT_EQ(run("sysctl", {"net.inet.ip.forwarding=1"}).stdout_text, "net.inet.ip.forwarding: 0 -> 1\n");
    EXPECT_EQ(run("sysctl", {"-n", "net.inet.ip.forwarding"}).stdout_text, "1\n");
    // In this test's state carp.demotion is unknown. The route test makes it known after writing a
    // "kld" file that lists carp.
    EXPECT_EQ(run("sysctl", {"net.inet.carp.demotion"}).stderr_text, "sysctl: unknown oid 'net.inet.carp.demotion'\n");

    // FreeBSD's shape: names cut to the column of five without -W, a '*' after a name that is
    // down, an Address column left blank for a link address with neither name nor address.
    put("interfaces.json", R"({"em0": {"mac": "08:00:27:aa:bb:cc", "ipkts": 10, "idrop": 1, "ibytes": 1000,
                                       "opkts": 20, "obytes": 2000},
                               "vtnet1": {"up": false}, "enc0": {"mac": ""}})");
    // The expected output numbers the links by sorted interface name (em0, enc0, vtnet1), not by
    // their order in the JSON. Missing counters show as 0, the MTU is 1500, and an interface
    // without "mac" shows zeros. Without -W "vtnet1" is cut to "vtnet" and its '*' is lost.
    const auto netstat = run("netstat", {"-bi", "-f", "link"});
    EXPECT_EQ(netstat.code, 0);
    EXPECT_EQ(netstat.stdout_text,
              "Name    Mtu Network       Address              Ipkts Ierrs Idrop     Ibytes    Opkts Oerrs     Obytes  Coll\n"
              "em0    1500 <Link#1>      08:00:27:aa:bb:cc       10     0     1       1000       20     0       2000     0\n"
              "enc0   1500 <Link#2>                               0     0     0          0        0     0          0     0\n"
              "vtnet  1500 <Link#3>      00:00:00:00:00:00        0     0     0          0        0     0          0     0\n");
    // With -W the full name appears, and the '*' marks vtnet1, whose "up" is false.
    const auto whole = run("netstat", {"-biW", "-f", "link"});
    EXPECT_EQ(whole.code, 0);
    EXPECT_EQ(whole.stdout_text,
              "Name               Mtu Network       Address              Ipkts Ierrs Idrop     Ibytes    Opkts Oerrs     Obytes  Coll\n"
              "em0               1500 <Link#1>      08:00:27:aa:bb:cc       10     0     1       1000       20     0       2000     0\n"
              "enc0              1500 <Link#2>                               0     0     0          0        0     0          0     0\n"
              "vtnet1*           1500 <Link#3>      00:00:00:00:00:00        0     0     0          0        0     0          0     0\n");
}

}  // namespace
}  // namespace zelkor::testing

namespace zelkor::testing {
namespace {

TEST_F(Standin, RouteAndIfconfigKeepTheirStateLikeFreeBsd) {
    // Adding the same route twice fails with the routing socket's "File exists", and the second
    // add changes nothing.
    EXPECT_EQ(run("route", {"add", "-net", "10.0.0.0/8", "10.0.0.1"}).code, 0);
    const auto again = run("route", {"add", "-net", "10.0.0.0/8", "10.0.0.1"});
    EXPECT_EQ(again.code, 1);
    EXPECT_EQ(again.stderr_text, "route: writing to routing socket: File exists\n");
    EXPECT_EQ(run("route", {"change", "-net", "10.0.0.0/8", "10.0.0.2"}).code, 0);
    const auto got = run("route", {"-n", "get", "-net", "10.0.0.0/8"});
    EXPECT_EQ(got.code, 0);
    EXPECT_NE(got.stdout_text.find("    gateway: 10.0.0.2\n"), std::string::npos) << got.stdout_text;
    const auto listed = run("netstat", {"-rnW", "-f", "inet"});
    EXPECT_EQ(listed.code, 0);
    EXPECT_EQ(routes::parse_route_table(listed.stdout_text),
              (routes::RouteTable{{"10.0.0.0/8", "10.0.0.2"}, {"127.0.0.1/32", ""}}))
        << listed.stdout_text;
    EXPECT_NE(got.stdout_text.find("       mask: 255.0.0.0\n"), std::string::npos) << got.stdout_text;
    // A multipath kernel: a second gateway adds a path, listed beside the first; a delete names
    // its path by the gateway; a change of a network with two paths finds its path by the gateway.
    EXPECT_EQ(run("route", {"add", "-net", "10.0.0.0/8", "10.0.0.3"}).code, 0);
    EXPECT_EQ(routes::parse_route_table(run("netstat", {"-rnW", "-f", "inet"}).stdout_text),
              (routes::RouteTable{{"10.0.0.0/8", "10.0.0.2"}, {"10.0.0.0/8", "10.0.0.3"}, {"127.0.0.1/32", ""}}));
    // FreeBSD's shape without -W: each path on a line of its own, the host route without its length.
    EXPECT_EQ(run("netstat", {"-rn", "-f", "inet"}).stdout_text,
              "Routing tables\n\nInternet:\n"
              "Destination        Gateway            Flags     Netif Expire\n"
              "10.0.0.0/8         10.0.0.2           UGS         em0\n"
              "10.0.0.0/8         10.0.0.3           UGS         em0\n"
              "127.0.0.1          link#2             UH          lo0\n");
    // With paths via .2 and .3, a change to .4 fails because no path has that gateway. The delete
    // via .1 fails for the same reason.
    EXPECT_EQ(run("route", {"change", "-net", "10.0.0.0/8", "10.0.0.4"}).code, 1);
    EXPECT_EQ(run("route", {"delete", "-net", "10.0.0.0/8", "10.0.0.1"}).code, 1);
    EXPECT_EQ(run("route", {"delete", "-net", "10.0.0.0/8", "10.0.0.3"}).code, 0);
    EXPECT_EQ(run("route", {"delete", "-net", "10.0.0.0/8", "10.0.0.2"}).code, 0);
    // Without multipath a network holds one route.
    EXPECT_EQ(run("sysctl", {"net.route.multipath=0"}).code, 0);
    EXPECT_EQ(run("route", {"add", "-net", "10.0.0.0/8", "10.0.0.1"}).code, 0);
    EXPECT_EQ(run("route", {"add", "-net", "10.0.0.0/8", "10.0.0.3"}).code, 1);
    EXPECT_EQ(run("route", {"delete", "-net", "10.0.0.0/8", "10.0.0.1"}).code, 0);
    // Once the last route of the network is deleted, both "get" and "change" on that network fail.
    const auto gone = run("route", {"-n", "get", "-net", "10.0.0.0/8"});
    EXPECT_EQ(gone.code, 1);
    EXPECT_EQ(gone.stderr_text, "route: route has not been found\n");
    EXPECT_EQ(run("route", {"change", "-net", "10.0.0.0/8", "10.0.0.2"}).code, 1);

    // em1 is written as down with no carrier. The "kld" file lists carp, which the vhid and
    // advskew options and the demotion sysctl below rely on.
    put("interfaces.json", R"({"em0": {}, "em1": {"up": false, "carrier": false}})");
    put("kld", "carp\npfsync\n");
    EXPECT_EQ(run("ifconfig", {"em0", "vhid", "3", "advskew", "7", "advbase", "1", "pass", "x", "alias",
                               "10.0.0.10/24"}).code, 0);
    const auto em0 = run("ifconfig", {"em0"});
    EXPECT_NE(em0.stdout_text.find("\tinet 10.0.0.10 netmask 0xffffff00 vhid 3\n"), std::string::npos) << em0.stdout_text;
    EXPECT_NE(em0.stdout_text.find("\tcarp: MASTER vhid 3 advbase 1 advskew 7\n"), std::string::npos);
    const auto em1 = run("ifconfig", {"em1"});
    // rfind(..., 0) == 0 checks that the output starts with this line. The flags value leaves out
    // UP because em1 is down.
    EXPECT_EQ(em1.stdout_text.rfind("em1: flags=8802<BROADCAST,SIMPLEX,MULTICAST> metric 0 mtu 1500\n", 0), 0u);
    EXPECT_NE(em1.stdout_text.find("\tstatus: no carrier\n"), std::string::npos);
    // Removing the alias twice: the first call succeeds, the second fails because the address is
    // gone.
    EXPECT_EQ(run("ifconfig", {"em0", "inet", "10.0.0.10/24", "-alias"}).code, 0);
    EXPECT_EQ(run("ifconfig", {"em0", "inet", "10.0.0.10/24", "-alias"}).code, 1);
    EXPECT_EQ(run("ifconfig", {"em9"}).stderr_text, "ifconfig: interface em9 does not exist\n");
    // -l prints the interface names on one line, separated by spaces, in the order of
    // interfaces.json.
    EXPECT_EQ(run("ifconfig", {"-l"}).stdout_text, "em0 em1\n");

    // Writing the demotion adds to the current value: 240 and then -240 give 0.
    EXPECT_EQ(run("sysctl", {"net.inet.carp.demotion=240"}).code, 0);
    EXPECT_EQ(run("sysctl", {"net.inet.carp.demotion=-240"}).code, 0);
    EXPECT_EQ(run("sysctl", {"-n", "net.inet.carp.demotion"}).stdout_text, "0\n");
}

// Inside the host the stand-ins are served by one Python process per host: a call still gets the
// caller's standard streams, working directory and exit code; a call told to hang ends with its
// caller; and with the server gone (killed here) the programs run standin.py themselves.
TEST(StandinOnTheHost, ServedCallsActAsTheProgramsAndEndWithTheirCallers) {
    if (auto why = host_unavailable()) GTEST_SKIP() << "stand-in host unavailable: " << *why;
    TempDir state;
    // The script proves each thing the server must pass on. "pfctl -f -" needs standard input, the
    // relative anchor.conf needs the working directory, 2> needs standard error, and "code 64"
    // needs the exit code. Then a hang rule holds a call: hangs.log becoming non-empty shows it
    // has started, and the server having more than one thread shows it is served. Once the caller
    // is killed the server drops back to one thread. After the server is killed, the last pfctl
    // runs standin.py through the client's fallback and still lists the rules kept in state.
    const std::string script = R"sh(
        set -u
        printf 'pass all\n' | /sbin/pfctl -f - && echo "loaded from standard input"
        cd /var/zelkor && printf 'block all\n' >anchor.conf && /sbin/pfctl -a lb -f anchor.conf && cd /
        /sbin/pfctl -a lb -s rules
        /sbin/pfctl -Z 2>/var/zelkor/err; echo "code $? $(cat /var/zelkor/err)"

        echo 'show-info * hang' >/run/zelkor-host/state/failures
        /sbin/pfctl -s info & caller=$!
        until [ -s /run/zelkor-host/state/hangs.log ]; do sleep 0.05; done
        server=$(pgrep -P $$ -x zelkor-standin)
        [ "$(ls /proc/$server/task | wc -l)" -gt 1 ] && echo "the hanging call is served"
        kill -9 "$caller"; wait "$caller"
        while [ "$(ls /proc/$server/task | wc -l)" -gt 1 ]; do sleep 0.05; done
        echo "the hanging call ended with its caller"
        rm /run/zelkor-host/state/failures

        kill -9 "$server"
        while kill -0 "$server" 2>/dev/null; do sleep 0.05; done
        /sbin/pfctl -s rules
    )sh";
    const auto out = run_on_host(state.path(), std::nullopt, {"/bin/bash", "-c", script});

    EXPECT_EQ(out.code, 0) << out.stderr_text;
    EXPECT_EQ(out.stdout_text,
              "loaded from standard input\n"
              "block all\n"
              "code 64 pfctl: option -Z not recognized\n"
              "the hanging call is served\n"
              "the hanging call ended with its caller\n"
              "pass all\n")
        << out.stderr_text;
    // Six calls are logged: the two loads, the anchor listing, -Z, the hanging -s info and the
    // final listing.
    EXPECT_EQ(call_log(state.path()).size(), 6u);
}

// A call told to "leave" answers as usual and exits, leaving a process in its process group that
// holds its standard output and error, named in leftovers.log: served (the client leaves it) and
// run directly (the stand-in leaves it), and for ps as for the other stand-ins.
TEST(StandinOnTheHost, ALeaveRuleLeavesAProcessHoldingTheCallersOutput) {
    if (auto why = host_unavailable()) GTEST_SKIP() << "stand-in host unavailable: " << *why;
    TempDir state;
    // look() compares field 5 of /proc/<pid>/stat, the process group, for the left process and
    // this shell. It then reads which files hold its fds 1 and 2, and kills it so that it does not
    // live out its 600 seconds.
    const std::string script = R"sh(
        set -u
        s=/run/zelkor-host/state
        printf 'netstat * leave\nps * leave\n' >$s/failures
        look() {  # the process the last call left: its group against the caller's, what it holds
            left=$(tail -n 1 $s/leftovers.log)
            [ "$(cut -d' ' -f5 /proc/$left/stat)" = "$(cut -d' ' -f5 /proc/$$/stat)" ] && echo "$1: in the group"
            echo "$1: $(readlink /proc/$left/fd/1) $(readlink /proc/$left/fd/2)"
            kill -9 $left
        }
        /usr/bin/netstat -rn -f inet >/tmp/netstat.out 2>/tmp/netstat.err; echo "netstat: code $?"
        look netstat
        /bin/ps -p $$ -o pid= >/tmp/ps.out 2>/tmp/ps.err; echo "ps: code $? $(tr -d ' ' </tmp/ps.out)"
        [ "$(tr -d ' ' </tmp/ps.out)" = $$ ] && echo "ps: listed"
        look ps
        /usr/bin/python3 /run/zelkor-host/standin.py netstat -rn -f inet >/tmp/direct.out 2>/tmp/direct.err
        echo "directly: code $?"
        look directly
        head -n 2 /tmp/netstat.out
        cmp -s /tmp/netstat.out /tmp/direct.out && echo "the same listing"
        wc -l <$s/leftovers.log
    )sh";
    // The script runs three leave calls: netstat served through the client, ps, and netstat run
    // directly through standin.py.
    const auto out = run_on_host(state.path(), std::nullopt, {"/bin/bash", "-c", script});

    EXPECT_EQ(out.code, 0) << out.stderr_text;
    const std::string want_prefix =
        "netstat: code 0\n"
        "netstat: in the group\n"
        "netstat: /tmp/netstat.out /tmp/netstat.err\n";
    // Only the netstat lines come first in a fixed order. The other lines are only looked for
    // anywhere in the output.
    EXPECT_EQ(out.stdout_text.substr(0, want_prefix.size()), want_prefix) << out.stdout_text << out.stderr_text;
    for (const char* line : {"ps: listed\n", "ps: in the group\n", "ps: /tmp/ps.out /tmp/ps.err\n",
                             "directly: code 0\n", "directly: in the group\n",
                             "directly: /tmp/direct.out /tmp/direct.err\n", "Routing tables\n",
                             "the same listing\n"}) {
        EXPECT_NE(out.stdout_text.find(line), std::string::npos) << line << out.stdout_text << out.stderr_text;
    }
    // wc -l prints last, so the log must name exactly three left processes, one per leave call.
    EXPECT_TRUE(out.stdout_text.ends_with("\n3\n")) << out.stdout_text;
}

// Hosts run side by side and start the same programs on the same files: a host's ps shows its
// own processes and the machine's, never another host's.
TEST(StandinOnTheHost, PsShowsNoProcessOfAnotherHost) {
    if (auto why = host_unavailable()) GTEST_SKIP() << "stand-in host unavailable: " << *why;
    TempDir other_state, state;
    // The other host writes its shell's pid to a temporary file and renames it. The rename means
    // the poll below never reads a half-written pid, and exec makes the sleeper keep that pid.
    std::thread other([&] {
        run_on_host(other_state.path(), std::nullopt,
                    {"/bin/sh", "-c", "echo $$ >/run/zelkor-host/state/sleeper.tmp && "
                                      "mv /run/zelkor-host/state/sleeper.tmp /run/zelkor-host/state/sleeper && "
                                      "exec sleep 600"});
    });
    const std::string sleeper_file = other_state.file("sleeper");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The wait is bounded at 60 seconds. If the file never appears, sleeper stays empty and the
    // ASSERT after the cleanup fails.
    while (!std::filesystem::exists(sleeper_file) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::string sleeper;
    std::ifstream(sleeper_file) >> sleeper;
    const std::string machine = std::to_string(::getpid());
    // The machine's pid is this test process itself, which is outside both hosts. "ps -p" of the
    // sleeper must exit 1, which shows up as the line "other 1".
    const auto out = run_on_host(state.path(), std::nullopt,
                                 {"/bin/sh", "-c", "ps -A -o pid= | tr -d ' '; ps -p " + sleeper + " -o command=; "
                                                   "echo \"other $?\"; ps -p " + machine + " -o pid= | tr -d ' '"});
    // The sleeper is killed before join, so the other thread's run_on_host returns now instead of
    // after 600 seconds. The ASSERTs come after this cleanup, so a failure never leaves the thread
    // running.
    if (!sleeper.empty()) ::kill(std::stoi(sleeper), SIGKILL);
    other.join();

    ASSERT_FALSE(sleeper.empty());
    EXPECT_EQ(out.code, 0) << out.stderr_text;
    std::set<std::string> listed;
    std::istringstream lines(out.stdout_text);
    for (std::string line; std::getline(lines, line);) listed.insert(line);
    EXPECT_EQ(listed.count(machine), 1u) << out.stdout_text;
    EXPECT_EQ(listed.count(sleeper), 0u) << out.stdout_text;
    EXPECT_EQ(listed.count("other 1"), 1u) << out.stdout_text;
    // The expected call log is empty: this host's ps calls leave no entries.
    EXPECT_TRUE(call_log(state.path()).empty());
}

// FreeBSD's ps lists the kernel first, as pid 0: so does the host's, in every listing of every
// process, and the rest is the machine's listing as before (the shell that asked is in it).
TEST(StandinOnTheHost, PsListsTheKernelFirstAsFreeBsdDoes) {
    if (auto why = host_unavailable()) GTEST_SKIP() << "stand-in host unavailable: " << *why;
    TempDir state;
    // Three listings, split by "==", each start with pid 0. The first line of output is the asking
    // shell's pid, which each listing must contain once.
    const auto out = run_on_host(state.path(), std::nullopt,
                                 {"/bin/sh", "-c",
                                  "echo $$; ps -A -ww -o pid= -o ppid= -o sid= -o command=; echo ==; "
                                  "ps -A -o pid= -o ppid=; echo ==; ps -A -o pid,command"});
    ASSERT_EQ(out.code, 0) << out.stderr_text;
    std::istringstream in(out.stdout_text);
    std::string shell;
    std::getline(in, shell);
    std::vector<std::vector<std::string>> listings(1);
    for (std::string line; std::getline(in, line);) {
        if (line == "==") {
            listings.emplace_back();
        } else {
            listings.back().push_back(line);
        }
    }
    ASSERT_EQ(listings.size(), 3u) << out.stdout_text;
    const std::string firsts[] = {"    0     0     0 [kernel]", "    0     0", "    0 [kernel]"};
    for (std::size_t i = 0; i < 3; ++i) {
        auto& lines = listings[i];
        // Only the third listing uses names without '=', so only it prints a header. The header is
        // removed before std::stoi, which would throw on it.
        if (i == 2 && !lines.empty()) lines.erase(lines.begin());  // the header goes first
        ASSERT_GE(lines.size(), 2u) << out.stdout_text;
        EXPECT_EQ(lines.front(), firsts[i]) << out.stdout_text;
        // std::stoi skips leading spaces and stops at the first non-digit, so each line counts by
        // its first column, the pid.
        const auto listed = [&](int pid) {
            return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return std::stoi(l) == pid; });
        };
        EXPECT_EQ(listed(0), 1) << out.stdout_text;
        EXPECT_EQ(listed(std::stoi(shell)), 1) << out.stdout_text;
    }
}

// What the command writes in a bound or kept directory lands in the host's directory, wherever
// that lies: under /var too, which the host covers with a layer of its own. The rest of /var
// stays private.
TEST(StandinOnTheHost, BoundAndKeptDirectoriesOutliveTheHostUnderVarAndTmp) {
    if (auto why = host_unavailable()) GTEST_SKIP() << "stand-in host unavailable: " << *why;
    // Both parents are covered because /var is a layer the host owns, while /tmp is not.
    for (const std::string parent : {"/var/tmp", "/tmp"}) {
        TempDir state, source(parent), kept(parent), elsewhere(parent);
        // "source" is bound at /var/zelkor and "kept" is kept at its own path. "elsewhere" is made
        // inside the host under the same parent, and the check at 777 expects it to leave no file
        // outside.
        const auto out = utils::run_command_output(
            {kHostDir + "/enter",
             {"--state", state.path(), "--bind", source.path(), "/var/zelkor", "--keep", kept.path(), "--",
              "/bin/sh", "-c",
              "echo bound >/var/zelkor/lkg && echo kept >" + kept.file("log") + " && mkdir -p " + elsewhere.path() +
                  " && echo private >" + elsewhere.file("x")},
             std::chrono::seconds(120)});
        ASSERT_TRUE(out) << utils::display_command_error(out.error());
        EXPECT_EQ(out->code, 0) << out->stderr_text;
        EXPECT_EQ(read_file(source.file("lkg")), "bound\n") << parent;
        EXPECT_EQ(read_file(kept.file("log")), "kept\n") << parent;
        EXPECT_FALSE(std::filesystem::exists(elsewhere.file("x"))) << parent;
    }
}

// The server outlives the host's first command only as long as something else runs on the host.
TEST(StandinOnTheHost, TheServerEndsOnceNothingElseRunsOnItsHost) {
    if (auto why = host_unavailable()) GTEST_SKIP() << "stand-in host unavailable: " << *why;
    TempDir state;
    // The host's command only names the server's pid, then exits, leaving nothing else on the
    // host.
    const auto out = run_on_host(state.path(), std::nullopt, {"/bin/sh", "-c", "pgrep -P $$ -x zelkor-standin"});
    ASSERT_EQ(out.code, 0) << out.stderr_text;
    const std::string stat = "/proc/" + std::to_string(std::stoi(out.stdout_text)) + "/stat";
    // The server counts as ended if its stat can no longer be read, if the pid now belongs to a
    // process with another name, or if it is a zombie, state "Z".
    const auto ended = [&] {
        std::ifstream in(stat);
        std::string pid, comm, st;
        return !(in >> pid >> comm >> st) || comm != "(zelkor-standin)" || st == "Z";
    };
    // The server gets up to 30 seconds to end, polled every 50 ms, before the final check.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ended() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(ended());
}

}  // namespace
}  // namespace zelkor::testing
