#include "lb/haproxy_ops.hpp"

#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "lb/runtime_socket.hpp"
#include "utils/deadline.hpp"
#include "utils/log.hpp"
#include "utils/secret_text.hpp"
#include "utils/text.hpp"

namespace zelkor::lb {
namespace {

constexpr std::string_view kHaproxyTarget = "zelkor_edge_daemon::lb::apply";
constexpr std::chrono::seconds kSocketTimeout{2};

utils::CommandSpec haproxy_spec(const LbHost& host, std::vector<std::string> args) {
    auto spec = service::service_command(host.paths.haproxy, std::move(args));
    spec.environment = haproxy_environment();
    return spec;
}

utils::CommandSpec kill_spec(const LbHost& host, std::string_view signal, std::int32_t pid) {
    return utils::CommandSpec{host.probes.kill, {std::string(signal), std::to_string(pid)}, utils::kCommandTimeout};
}

using Clock = std::chrono::steady_clock;

Status unconfirmed(const LbHost& host) {
    return fail(fmt::format("haproxy did not answer on {} with the new configuration within {}s", host.paths.socket,
                            std::chrono::duration<double>(host.confirm_wait).count()));
}

// The daemon's haproxy: the program on the daemon's haproxy.cfg, writing the pid file.
service::OwnService own_haproxy(const LbHost& host) {
    return service::OwnService{host.paths.haproxy, host.paths.config, host.paths.pid_file};
}

Status master_ended(std::int32_t master) { return fail(fmt::format("haproxy master {} ended during the reload", master)); }

Status signal_reload(const LbHost& host, std::int32_t master) {
    auto out = host.runner.run(kill_spec(host, "-USR2", master));
    if (!out) return fail(fmt::format("Failed to send SIGUSR2 to haproxy: {}", utils::display_command_error(out.error())));
    return {};
}

// The signal was lost when the master has no worker it did not have before. A master whose
// command line tells of a reload (-sf, -x) may still be loading: it is not signalled again, as a
// second reload stacked on a slow first one could read the files after the deploy has given up.
// Some haproxy versions keep those words after every reload; theirs are then never signalled
// again, which costs only the recovery of a lost signal, never the confirmation. When the
// process table cannot tell, the signal is not sent again either.
bool signal_lost(const LbHost& host, std::int32_t master, const std::set<std::int32_t>& before) {
    const auto procs = read_haproxy_processes(host, master);
    if (!procs || procs->reloading) return false;
    return std::all_of(procs->workers.begin(), procs->workers.end(),
                       [&](std::int32_t pid) { return before.contains(pid); });
}

// The master `master` and its children among `processes`; see parse_haproxy_processes.
std::optional<HaproxyProcesses> haproxy_processes(const std::vector<service::ProcessEntry>& processes,
                                                  std::int32_t master) {
    HaproxyProcesses procs;
    bool found = false;
    for (const auto& process : processes) {
        if (process.ppid == master) procs.workers.insert(process.pid);
        if (process.pid != master) continue;
        found = true;
        std::string_view rest = process.command;
        for (auto word = utils::take_word(rest); !word.empty(); word = utils::take_word(rest)) {
            if (word == "-sf" || word == "-st" || word == "-x") procs.reloading = true;
        }
    }
    if (!found) return std::nullopt;
    return procs;
}

}  // namespace

LbHost::LbHost() : show_info(query_haproxy_info) {}

std::vector<std::string> haproxy_environment() { return {"PATH=/sbin:/bin:/usr/sbin:/usr/bin:/usr/local/sbin:/usr/local/bin"}; }

utils::CommandSpec haproxy_check_spec(const LbHost& host, const std::string& path) {
    return haproxy_spec(host, {"-c", "-f", path});
}

tl::expected<void, LbError> check_haproxy_config(const LbHost& host, const std::string& path) {
    auto out = host.runner.run_output(haproxy_check_spec(host, path));
    if (!out) {
        return tl::unexpected(LbError::other(
            fmt::format("Failed to run haproxy config check: {}", utils::display_command_error(out.error()))));
    }
    if (out->code == 0) return {};
    std::string_view detail = utils::trim(out->stderr_text);
    if (detail.empty()) detail = utils::trim(out->stdout_text);
    return tl::unexpected(LbError::invalid_input(
        fmt::format("haproxy config check failed: {}", utils::cut_text(detail, utils::kProgramOutputMax))));
}

Status start_haproxy(const LbHost& host, service::StartedMaster* started) {
    if (auto st = service::clear_pid_file_path(host.paths.pid_file); !st) {
        return fail(fmt::format("Failed to start haproxy: {}", st.error().message));
    }
    if (started) *started = service::StartedMaster::before_launch(host.runner, host.probes);
    auto out = host.runner.run(haproxy_spec(host, {"-W", "-D", "-f", host.paths.config}));
    if (started) started->launched(out);
    if (!out) return fail(fmt::format("Failed to start haproxy: {}", utils::display_command_error(out.error())));
    // What is signalled from now on is the master that wrote the pid file, never the launcher
    // the command ran, which may still be listed while it daemonises.
    const auto master = service::await_started(own_haproxy(host), host.probes, host.runner);
    if (!master) return fail(fmt::format("Failed to start haproxy: {}", master.error()));
    if (started && *master) started->wrote_pid_file(**master);
    return {};
}

service::OwnPid running_haproxy_pid(const LbHost& host) {
    const auto own = own_haproxy(host);
    auto found = service::claim_own_pid(own, host.probes, host.runner);
    if (!found) return tl::unexpected(fmt::format("haproxy left alone: {}", found.error()));
    if (*found) return found;
    // A pid file that names a live haproxy is somebody else's (an operator's haproxy writes the
    // same path): it stays, and haproxy started by the daemon writes it anew.
    if (service::remove_stale_pid_file(own, host.probes, host.runner)) {
        log::warn(kHaproxyTarget, "Removed stale haproxy pid file {}", host.paths.pid_file);
    }
    return found;
}

Status sigusr2_haproxy(const LbHost& host) {
    const auto found = running_haproxy_pid(host);
    if (!found) return fail(found.error());
    const auto& pid = *found;
    if (!pid) return fail("haproxy pidfile not found");
    auto out = host.runner.run(kill_spec(host, "-USR2", *pid));
    if (!out) return fail(fmt::format("Failed to send SIGUSR2 to haproxy: {}", utils::display_command_error(out.error())));
    return {};
}

Status stop_haproxy(const LbHost& host) {
    const auto found = running_haproxy_pid(host);
    if (!found) return fail(fmt::format("Failed to stop haproxy: {}", found.error()));
    const auto& pid = *found;
    if (!pid) return {};
    return stop_haproxy_master(host, *pid);
}

Status stop_haproxy_master(const LbHost& host, std::int32_t master) {
    auto out = host.runner.run(kill_spec(host, "-TERM", master));
    if (!out) return fail(fmt::format("Failed to stop haproxy: {}", utils::display_command_error(out.error())));
    ::unlink(host.paths.pid_file.c_str());
    return {};
}

std::optional<std::int32_t> serving_worker(const LbHost& host) {
    auto info = host.show_info(host.paths.socket);
    if (!info || info->pid < 1) return std::nullopt;
    return info->pid;
}

std::optional<HaproxyProcesses> parse_haproxy_processes(std::string_view listing, std::int32_t master) {
    const auto processes = service::parse_process_list(listing);
    if (!processes) return std::nullopt;
    return haproxy_processes(*processes, master);
}

std::optional<HaproxyProcesses> read_haproxy_processes(const LbHost& host, std::int32_t master) {
    const auto table = service::read_process_table(
        host.runner, host.probes, service::ProcessColumns::WithCommands, {master},
        [&](const service::ProcessEntry& e) { return e.pid == master || e.ppid == master; });
    if (!table) return std::nullopt;
    return haproxy_processes(*table, master);
}

Status confirm_haproxy_serving(const LbHost& host, const std::set<std::int32_t>& previous,
                               std::chrono::milliseconds wait) {
    const utils::Deadline deadline(wait);
    for (;;) {
        const auto worker = serving_worker(host);
        if (worker && !previous.contains(*worker)) return {};
        if (deadline.over()) break;
        deadline.pause(host.confirm_poll);
    }
    return unconfirmed(host);
}

Status reload_haproxy_confirmed(const LbHost& host, std::optional<std::set<std::int32_t>>* signalled_before) {
    const utils::Deadline settle_deadline(host.confirm_wait);
    const auto found = running_haproxy_pid(host);
    if (!found) return fail(found.error());
    const auto& master = *found;
    if (!master) return fail("haproxy pidfile not found");

    // The workers there before the signal: its master's children and the one that answers. Only a
    // worker outside them can have read the files as they are now. Unknown workers confirm
    // nothing, so they are asked for again.
    std::set<std::int32_t> before;
    for (;;) {
        const auto procs = read_haproxy_processes(host, *master);
        const auto serving = serving_worker(host);
        if (procs || serving) {
            if (procs) before = procs->workers;
            if (serving) before.insert(*serving);
            break;
        }
        if (settle_deadline.over()) return unconfirmed(host);
        settle_deadline.pause(host.confirm_poll);
    }

    if (auto st = signal_reload(host, *master); !st) return st;
    if (signalled_before) *signalled_before = before;
    auto signalled = Clock::now();
    const utils::Deadline deadline(host.confirm_wait);
    for (;;) {
        const auto worker = serving_worker(host);
        if (worker && !before.contains(*worker)) return {};
        const auto now = Clock::now();
        if (deadline.over()) break;
        if (now - signalled >= host.resignal) {
            // A reload that ended the master leaves nothing to wait for. A master just ended may
            // still be listed until it is reaped, and then refuses the signal sent again.
            if (!service::pid_alive(*master, host.probes, host.runner)) return master_ended(*master);
            if (signal_lost(host, *master, before)) {
                if (auto st = signal_reload(host, *master); !st) {
                    if (!service::pid_alive(*master, host.probes, host.runner)) return master_ended(*master);
                    return st;
                }
            }
            signalled = Clock::now();
        }
        deadline.pause(host.confirm_poll);
    }
    return unconfirmed(host);
}

Result<HaproxyInfo> query_haproxy_info(const std::string& socket_path) {
    auto answer = haproxy_exchange(socket_path, "show info\n", kSocketTimeout);
    if (!answer) return fail(fmt::format("show info on {}: {}", socket_path, answer.error()));
    std::string_view rest = *answer;
    while (!rest.empty()) {
        const auto eol = rest.find('\n');
        const std::string_view line = rest.substr(0, eol);
        rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 1);
        if (!line.starts_with("Pid:")) continue;
        if (auto pid = utils::parse_signed(utils::trim(line.substr(4)), 1, INT32_MAX)) {
            return HaproxyInfo{static_cast<std::int32_t>(*pid)};
        }
    }
    return fail(fmt::format("no Pid in the answer of {}", socket_path));
}

}  // namespace zelkor::lb
