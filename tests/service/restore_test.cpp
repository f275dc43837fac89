// The start-up restores of the services the daemon runs, when the process table cannot be read.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../lb/recording_pfctl.hpp"
#include "../support/lb_builders.hpp"
#include "../support/log_capture.hpp"
#include "../support/moved_aside.hpp"
#include "../support/process_group.hpp"
#include "../support/process_table.hpp"
#include "../support/temp_dir.hpp"
#include "dhcp/manager.hpp"
#include "dns/config_text.hpp"
#include "dns/manager.hpp"
#include "lb/deploy.hpp"
#include "lb/model/lkg.hpp"
#include "lb/udp.hpp"
#include "service/restore.hpp"
#include "waf/manager.hpp"

namespace zelkor::service {
namespace {

using zelkor::testing::TempDir;

// A service's start-up restore on a host whose ps is refused: what it is given, what it answers
// and what its anchor holds after it.
struct RestoreCase {
    const char* name;
    std::string program;  // under the scratch directory, a script that must never run
    std::string config;
    std::string pid_file;
    std::string ps;  // the ps its lookups run
    // Writes the LKG; gives the rules its anchor holds.
    std::function<std::string(const TempDir&)> write_lkg;
    // The restore, with pf, the host's runner and its ps; gives the component's failure.
    std::function<std::optional<std::string>(pf::PfctlOps&, const utils::CommandRunner&, const std::string& ps)> init;
    std::string failure;  // before what the lookup could not tell
    std::string anchor;
};

// The cases' lambdas capture dir by reference, so the returned cases must not outlive the TempDir
// they were built from; the test rebuilds them for each fresh dir.
std::vector<RestoreCase> restore_cases(const TempDir& dir) {
    const std::string dhcp_global = "authoritative;\ndefault-lease-time 600;\nmax-lease-time 7200;\n\n";
    // Each call makes a writer that puts the global block plus the given scopes into dhcpd.conf
    // and returns the given rules. With an empty scope, dhcpd.conf holds only the global block and
    // the expected dhcp anchor is empty.
    const auto dhcp_lkg = [dhcp_global](std::string scopes, std::string rules) {
        return [dhcp_global, scopes, rules](const TempDir& d) {
            d.write("dhcpd.conf", dhcp_global + scopes);
            return rules;
        };
    };
    // The ps argument is ignored here: the refusal comes from the runner passed in, not from a ps
    // path in DhcpPaths.
    const auto dhcp_init = [&dir](pf::PfctlOps& pf, const utils::CommandRunner& runner,
                                  const std::string&) -> std::optional<std::string> {
        dhcp::DhcpPaths paths{dir.file("dhcpd"), dir.file("dhcpd.conf"), dir.file("dhcpd.pid"), dir.file("pass.tmp")};
        paths.runner = runner;
        // The 600 and 7200 match default-lease-time and max-lease-time in the global block written
        // to dhcpd.conf.
        const config::DhcpSettings settings{dir.file("db/dhcpd/dhcpd.leases"), 600, 7200};
        // init_dhcp returns an expected: its value is the optional failure text, and an error
        // becomes a distinct string, so the equality check in the test fails and shows the
        // message.
        auto failure = dhcp::init_dhcp(pf, settings, paths);
        if (!failure) return "init_dhcp failed: " + failure.error().message;
        return *failure;
    };
    // The same iface and port render the expected dns anchor, so the rules written and the rules
    // the restore loads come from one source.
    const config::DnsSettings dns_settings{"lan0", 5353, 321};
    lb::LbData web;
    web.virtual_servers.push_back(
        lb::builders::server("vs1", "127.0.0.21", lb::ProfileType::Http, "p1", {"8080"}));
    web.pools.push_back(lb::builders::pool("p1", {lb::builders::member("127.0.0.1", 9001)}));
    return {
        {"dhcpd, scopes to serve", dir.file("dhcpd"), dir.file("dhcpd.conf"), dir.file("dhcpd.pid"), kPsPath,
         dhcp_lkg("shared-network zknone0 {\n}\n", "pass on zknone0 proto udp from any to any port { 67, 68 }\n"),
         dhcp_init, "dhcpd left alone at init: ", "dhcp"},
        {"dhcpd, no scope", dir.file("dhcpd"), dir.file("dhcpd.conf"), dir.file("dhcpd.pid"), kPsPath, dhcp_lkg("", ""),
         dhcp_init, "dhcpd left alone at init: ", "dhcp"},
        {"dnsmasq", dir.file("dnsmasq"), dir.file("dnsmasq.conf"), dir.file("dnsmasq.pid"), kPsPath,
         [dns_settings](const TempDir& d) {
             d.write("dnsmasq.conf", "no-resolv\nserver=192.0.2.1\n");
             return dns::render_dns_anchor_rules(dns_settings.iface, dns_settings.port);
         },
         [&dir, dns_settings](pf::PfctlOps& pf, const utils::CommandRunner& runner, const std::string&) {
             dns::DnsPaths paths{dir.file("dnsmasq"), dir.file("dnsmasq.conf"), dir.file("dnsmasq.pid"),
                                 dir.file("rdr_dns.tmp")};
             paths.runner = runner;
             return dns::init_dns(pf, dns_settings, paths);
         },
         "dnsmasq left alone at init: ", "dns"},
        {"haproxy", dir.file("haproxy"), dir.file("haproxy.cfg"), dir.file("haproxy.pid"), dir.file("ps"),
         [web](const TempDir& d) {
             // A failed save is reported, but the case still runs.
             EXPECT_TRUE(lb::save_lb_lkg(web, d.file("lb.json")));
             return lb::render_lb_anchor_rules(web);
         },
         [&dir](pf::PfctlOps& pf, const utils::CommandRunner& runner, const std::string& ps) {
             lb::LbHost host;
             host.paths.haproxy = dir.file("haproxy");
             host.paths.config = dir.file("haproxy.cfg");
             host.paths.pid_file = dir.file("haproxy.pid");
             host.paths.socket = dir.file("haproxy.sock");
             host.paths.lkg = dir.file("lb.json");
             host.paths.cert_base = dir.file("lb");
             host.paths.anchor_temp = dir.file("anchor.tmp");
             host.probes.ps = ps;
             host.runner = runner;
             auto outcome = lb::init_lb(pf, host.paths.lkg, host);
             // The lb restore reports both an outcome flag and an error; the flag must stay false
             // because no process was confirmed.
             EXPECT_FALSE(outcome.restored) << "nothing is known to run it";
             return outcome.error;
         },
         "Failed to restore LB configuration: haproxy left alone: ", "lb"},
        {"nginx", dir.file("nginx"), dir.file("waf/nginx.conf"), dir.file("zelkor-waf.pid"), dir.file("ps"),
         [](const TempDir& d) {
             // The nginx anchor is read from waf/anchor.conf and is expected under "waf" exactly
             // as written.
             const std::string rules = "rdr pass on lan0 proto tcp to 10.0.0.1 port 443 -> 127.0.0.1 port 8443\n";
             std::filesystem::create_directories(d.file("waf"));
             d.write("waf/nginx.conf", "events {}\n");
             d.write("waf/anchor.conf", rules);
             return rules;
         },
         [&dir](pf::PfctlOps& pf, const utils::CommandRunner& runner, const std::string& ps) {
             waf::WafHost host;
             host.paths.nginx = dir.file("nginx");
             host.paths.dir = dir.file("waf");
             host.paths.pid_file = dir.file("zelkor-waf.pid");
             host.paths.audit_log = dir.file("audit.log");
             host.paths.anchor_temp = dir.file("anchor.tmp");
             host.probes.ps = ps;
             host.runner = runner;
             // Any attempt to stop a process fails the test at once and answers that nothing was
             // terminated.
             host.terminate_and_wait = [](std::int32_t, std::chrono::milliseconds) {
                 ADD_FAILURE() << "a process was signalled";
                 return false;
             };
             return waf::init_waf(pf, host);
         },
         "WAF nginx restore from LKG failed: nginx left alone: ", "waf"},
    };
}

// Without the process table nothing tells whether the daemon's service runs, whatever its pid file
// says: none is signalled, nor started beside it, and the restore says what it could not tell. The
// anchor of the LKG, which needs no process, is loaded all the same.
TEST(RestoreWithoutTheProcessTable, StartsNothingSignalsNothingAndStillLoadsTheAnchor) {
    zelkor::testing::ProcessGroup sleeper("exec sleep 600");
    const std::string named = std::to_string(sleeper.pid()) + "\n";
    // Each case runs twice: once with no pid file, once with a pid file naming the live sleeper.
    for (const bool pid_file : {false, true}) {
        // A fresh directory per pass, so files from the first pass never leak into the second.
        TempDir dir;
        for (const auto& c : restore_cases(dir)) {
            SCOPED_TRACE(std::string(c.name) + (pid_file ? ", the pid file names a live process" : ", no pid file"));
            // The program is written as an executable script that only exits 1.
            dir.write(std::filesystem::path(c.program).filename(), "#!/bin/sh\nexit 1\n", 0755);
            const std::string rules = c.write_lkg(dir);
            // The two dhcpd cases share dhcpd.pid, so the file is cleared before each case to
            // start from exactly the state this pass chooses.
            std::filesystem::remove(c.pid_file);
            if (pid_file) dir.write(std::filesystem::path(c.pid_file).filename(), named);
            const std::string& ps = c.ps;
            // Both run and run_output record and succeed, so any command reaching them is caught
            // instead of run.
            std::vector<std::string> ran;  // every command but ps
            utils::CommandRunner recording;
            recording.run = [&](const utils::CommandSpec& spec) -> tl::expected<std::string, utils::CommandError> {
                ran.push_back(spec.program);
                return std::string();
            };
            recording.run_output = [&](const utils::CommandSpec& spec) -> tl::expected<utils::CommandOutput, utils::CommandError> {
                ran.push_back(spec.program);
                return utils::CommandOutput{};
            };
            // The expected text is the case's prefix, then the program and config paths, then the
            // ps refusal as display_command_error renders it.
            const std::string text = c.failure + "cannot tell whether the daemon's " + c.program + " on " + c.config +
                                     " runs: the process table cannot be read: " +
                                     utils::display_command_error(zelkor::testing::ps_refused(ps));
            lb::udp_testing::RecordingPfctl pf;
            zelkor::testing::LogCapture logs;
            // The runner refuses the case's ps and passes everything else to the recording runner;
            // the returned failure must equal the expected text exactly.
            EXPECT_EQ(c.init(pf, zelkor::testing::refusing_ps(ps, recording), ps), text);
            EXPECT_THAT(logs.texts(), ::testing::Contains(text));
            // The anchor is still loaded with the LKG's rules, because loading it needs no process
            // lookup.
            EXPECT_EQ(pf.loaded(c.anchor), rules);
            // gtest streams this message only on failure, that is only when ran is non-empty, so
            // front() names the first command that ran.
            EXPECT_TRUE(ran.empty()) << ran.front();
            // The pid file is left as found: still absent, or still present with the sleeper's
            // pid.
            EXPECT_EQ(std::filesystem::exists(c.pid_file), pid_file);
            if (pid_file) {
                EXPECT_EQ(zelkor::testing::read_file(c.pid_file), named);
            }
        }
    }
    EXPECT_TRUE(sleeper.running());
}

// The program's own check of an LKG before a start acts on it: what it takes is left, what it
// refuses is moved aside with its words for why, and a check that cannot tell moves nothing.
TEST(LkgRefused, RefusedIsMovedAsideAndACheckThatCannotTellMovesNothing) {
    const TempDir dir;
    // The file's content is never parsed here; only the check's answer decides the outcome.
    const std::string lkg = dir.write("svc.conf", "no configuration\n");
    const utils::CommandSpec check{.program = "/usr/local/sbin/svc", .args = {"-t", lkg}};
    // Each phase below changes this answer, and the runner returns whatever it holds at call time.
    tl::expected<utils::CommandOutput, utils::CommandError> answer = utils::CommandOutput{};
    utils::CommandRunner runner;
    runner.run_output = [&](const utils::CommandSpec&) { return answer; };
    zelkor::testing::LogCapture logs;

    // A check exiting 0 with no output accepts the LKG: no failure, and nothing is moved aside.
    EXPECT_EQ(lkg_refused("t", lkg, check, runner), std::nullopt);
    EXPECT_TRUE(zelkor::testing::moved_aside(lkg).empty());

    utils::CommandError spawn;
    spawn.program = check.program;
    spawn.args = "-t " + lkg;
    spawn.source_errno = ENOENT;
    // Two answers that cannot tell: the check failing to spawn (ENOENT), and output with code -1.
    // Each must leave the file in place with its content unchanged and report "Cannot check LKG".
    for (const auto& cannot_tell : std::vector<decltype(answer)>{tl::unexpected(spawn), utils::CommandOutput{"", "", -1}}) {
        answer = cannot_tell;
        const auto failure = lkg_refused("t", lkg, check, runner);
        ASSERT_TRUE(failure);
        EXPECT_TRUE(failure->starts_with("Cannot check LKG " + lkg + ": ")) << *failure;
        EXPECT_THAT(logs.texts(), ::testing::Contains(*failure));
        EXPECT_EQ(zelkor::testing::read_file(lkg), "no configuration\n");
        EXPECT_TRUE(zelkor::testing::moved_aside(lkg).empty());
    }

    // Code 1 is a refusal. The stderr's leading and trailing newlines are dropped, the inner
    // newline is escaped as \n, and the optional formatter wraps the rest in angle brackets.
    answer = utils::CommandOutput{"", "\nsvc: bad option at line 1\nsvc: checked\n", 1};
    const auto failure = lkg_refused("t", lkg, check, runner, [](std::string_view said) { return "<" + std::string(said) + ">"; });
    const auto aside = zelkor::testing::moved_aside(lkg);
    // Exactly one moved-aside copy must exist, and the original path must be gone.
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(lkg));
    // The reason names the check command with its args, the exit code, and the formatted stderr.
    const std::string why = "refused by /usr/local/sbin/svc -t " + lkg + " (code 1): <svc: bad option at line 1\\nsvc: checked>";
    EXPECT_EQ(failure, zelkor::testing::lkg_moved_aside_text(lkg, aside[0], why));
    // The log line uses moved_aside_line, while the returned failure uses lkg_moved_aside_text,
    // both built from the same reason.
    EXPECT_THAT(logs.texts(), ::testing::Contains(zelkor::testing::moved_aside_line(lkg, aside[0], why)));
}

}  // namespace
}  // namespace zelkor::service
