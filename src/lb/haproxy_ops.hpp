#pragma once
// The haproxy process of the load balancer: its configuration check, start, reload, stop, and the
// confirmation that a configuration really runs. haproxy is the daemon's only when its command
// line names the daemon's haproxy.cfg: the pid file points the way, the command line decides.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "lb/error.hpp"
#include "lb/haproxy_config.hpp"
#include "lb/model/lkg.hpp"
#include "service/pid.hpp"
#include "utils/command_runner.hpp"
#include "utils/error.hpp"

namespace zelkor::lb {

inline constexpr const char* kHaproxyProgram = "/usr/local/sbin/haproxy";
inline constexpr const char* kLbAnchorTemp = "/tmp/zelkor_lb_pass.tmp";
// How long a started or reloaded haproxy has to answer on its admin socket with the new
// configuration before the deploy counts as failed.
inline constexpr std::chrono::seconds kHaproxyConfirmWait{10};
// haproxy.cfg and its candidate: they name the certificate files and the admin socket, and only
// haproxy, run as root, reads them.
inline constexpr mode_t kHaproxyConfigMode = 0600;

// Where the load balancer lives on the host. The daemon uses the defaults; tests point them
// elsewhere. The configuration text itself always names the default pid file and socket.
struct LbPaths {
    std::string haproxy = kHaproxyProgram;
    std::string config = std::string(kHaproxyConfigFile);
    std::string pid_file = std::string(kHaproxyPidFile);
    std::string socket = std::string(kHaproxySocket);
    std::string lkg = std::string(kLbLkgPath);
    std::string cert_base = std::string(kLbCertBaseDir);
    std::string anchor_temp = kLbAnchorTemp;

    // The candidate configuration, checked before it replaces the live one.
    std::string candidate() const { return config + ".next"; }
    // The record of the files the running haproxy was confirmed to serve (service::ServedRecord).
    std::string loaded() const { return config + ".loaded"; }
    // Certificates of a candidate, staged apart from the live ones the running haproxy uses.
    std::string staging_cert_base() const { return cert_base + "/.next"; }
};

// The answer of the admin socket to "show info" that tells which worker serves it.
struct HaproxyInfo {
    std::int32_t pid = 0;
};

// The haproxy master as the process table shows it.
struct HaproxyProcesses {
    bool reloading = false;          // its command line tells of a reload (it may be loading one)
    std::set<std::int32_t> workers;  // its children: the serving worker and those still stopping
};

// The host the load balancer runs on: its paths, the runner of haproxy, /bin/kill and the process
// listing, the programs that probe a pid, and the admin-socket query (tests replace it).
struct LbHost {
    LbPaths paths;
    utils::CommandRunner runner = utils::system_command_runner();
    service::ProbePrograms probes;
    std::function<Result<HaproxyInfo>(const std::string& socket)> show_info;
    std::chrono::milliseconds confirm_wait = kHaproxyConfirmWait;
    std::chrono::milliseconds confirm_poll{100};
    std::chrono::milliseconds resignal{2000};

    LbHost();
};

// haproxy's environment: nothing of the daemon's (no broker address for env() to read).
std::vector<std::string> haproxy_environment();

// The command that has haproxy check the configuration at `path`: "-c" "-f" <path>.
utils::CommandSpec haproxy_check_spec(const LbHost& host, const std::string& path);

// "-c" "-f" <path>. Could not run: Other "Failed to run haproxy config check: {}"; a non-zero exit:
// InvalidInput "haproxy config check failed: {}" with the trimmed standard error (or output).
tl::expected<void, LbError> check_haproxy_config(const LbHost& host, const std::string& path);

// "-W" "-D" "-f" <config>, then waits until the master has written the pid file
// (service::await_started); "Failed to start haproxy: {}". What the start created goes to
// `started`, when given (the processes that ran before the launcher are listed for it first).
Status start_haproxy(const LbHost& host, service::StartedMaster* started = nullptr);

// The pid of the daemon's running haproxy master (service::find_own_pid): the pid file's when its
// command line names the daemon's haproxy.cfg, else found by that command line. A pid file that
// names a live haproxy of somebody else (an operator's haproxy writes the same path) stays and is
// logged; one that names no live haproxy is removed (logged). The error says what could not be
// told ("haproxy left alone: ..."); nothing is signalled then.
service::OwnPid running_haproxy_pid(const LbHost& host);

// "/bin/kill" "-USR2" <pid> to the running haproxy; "haproxy pidfile not found" without one,
// "Failed to send SIGUSR2 to haproxy: {}".
Status sigusr2_haproxy(const LbHost& host);

// "/bin/kill" "-TERM" <pid> to the running haproxy, then removes the pid file; nothing to do
// without one. "Failed to stop haproxy: {}". Does not wait for the process to end.
Status stop_haproxy(const LbHost& host);
// The same for the master `master`, which a look found.
Status stop_haproxy_master(const LbHost& host, std::int32_t master);

// The worker that answers on the admin socket, when one does.
std::optional<std::int32_t> serving_worker(const LbHost& host);

// The master `master` and its children in the listing of
// "ps -A -ww -o pid= -o ppid= -o sid= -o command=".
// A haproxy 2.6 master that loads a configuration runs with "-sf <old workers> -x <socket>" before
// its own arguments, and with its own arguments alone again once it only watches its workers;
// other versions keep those words. Nothing when the master is not in the listing, or the listing
// does not read whole (service::parse_process_list).
std::optional<HaproxyProcesses> parse_haproxy_processes(std::string_view listing, std::int32_t master);

// parse_haproxy_processes of the host's process table; nothing when ps cannot tell.
std::optional<HaproxyProcesses> read_haproxy_processes(const LbHost& host, std::int32_t master);

// Waits until the admin socket answers from a worker not in `previous`, at most `wait`.
// "haproxy did not answer on {} with the new configuration within {}s".
Status confirm_haproxy_serving(const LbHost& host, const std::set<std::int32_t>& previous,
                               std::chrono::milliseconds wait);

// Reloads the running haproxy by SIGUSR2 and waits, within the host's confirm_wait from the signal,
// until a worker that did not exist before the signal answers on the admin socket: only such a
// worker has read the files as they are now, never one that served before. The master's command
// line decides nothing here (haproxy versions differ in what it shows after a reload); it only
// keeps a signal that may have been lost from being sent again onto a reload that may still run.
// A master that is starting or re-executing may lose the signal, so it is sent again each resignal
// period while the master has no new worker. A master that ends meanwhile fails the reload at
// once: "haproxy master {} ended during the reload". Once the signal went, `signalled_before` (when
// given) receives the workers there before it: a reload that fails to confirm may still land, and
// its worker is told by not being among them.
Status reload_haproxy_confirmed(const LbHost& host, std::optional<std::set<std::int32_t>>* signalled_before = nullptr);

// "show info" over the unix socket at `socket`, its "Pid: " line. Bounded by a short time-out.
Result<HaproxyInfo> query_haproxy_info(const std::string& socket);

}  // namespace zelkor::lb
