#include "dhcp/manager.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string_view>

#include <fmt/format.h>

#include "dhcp/config_text.hpp"
#include "pf/anchor.hpp"
#include "service/pid.hpp"
#include "service/restore.hpp"
#include "service/served.hpp"
#include "utils/command.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"
#include "utils/log_text.hpp"
#include "utils/secret_text.hpp"
#include "utils/text.hpp"

namespace zelkor::dhcp {
namespace {

constexpr int kStopWaitSecs = 3;

tl::unexpected<DhcpError> step_failed(std::string text) { return tl::unexpected(DhcpError::deploy(std::move(text))); }

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// The interfaces a dhcpd.conf of ours serves: the names of its shared-network blocks, in order,
// without repeats.
std::vector<DhcpScope> served_scopes(std::string_view text) {
    std::vector<DhcpScope> scopes;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        constexpr std::string_view kBlock = "shared-network ";
        if (!line.starts_with(kBlock)) continue;
        const std::string_view rest = line.substr(kBlock.size());
        DhcpScope scope;
        scope.iface = std::string(rest.substr(0, rest.find(' ')));
        const bool seen = std::any_of(scopes.begin(), scopes.end(), [&](const DhcpScope& s) { return s.iface == scope.iface; });
        if (!seen) scopes.push_back(std::move(scope));
    }
    return scopes;
}

// The daemon's own dhcpd: run on its configuration file, whatever the pid file says. The error
// says what could not be told; nothing is signalled then.
service::OwnPid running_dhcpd(const DhcpPaths& paths) {
    return service::find_own_pid({paths.program, paths.config, paths.pid_file}, {}, paths.runner);
}

// dhcpd refuses to start while its pid file names a live process: a stale one goes, but the pid
// file of a live dhcpd that is not the daemon's (an operator's) stays.
void remove_stale_pid_file(const DhcpPaths& paths) {
    (void)service::remove_stale_pid_file({paths.program, paths.config, paths.pid_file}, {}, paths.runner);
}

// What the dhcpd the daemon started runs: the process and the configuration file it read.
service::ServedRecord served_record(const DhcpPaths& paths) { return service::ServedRecord(paths.started_record()); }

}  // namespace

std::string fold_dhcpd_output(std::string_view text) {
    std::string joined;
    bool in_advice = false;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = utils::trim(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        // Its banner, what it read and wrote on its way, and its advice on reporting bugs say
        // nothing about this failure.
        if (line.starts_with("If you think you have received this message")) in_advice = true;
        if (line.empty()) {
            in_advice = false;
            continue;
        }
        if (in_advice || line.starts_with("Internet Systems Consortium DHCP Server") ||
            line.starts_with("Copyright ") || line == "All rights reserved." ||
            line.starts_with("For info, please visit") || line.starts_with("Config file: ") ||
            line.starts_with("Database file: ") || line.starts_with("PID file: ") ||
            (line.starts_with("Wrote ") && line.ends_with(" leases to leases file."))) {
            continue;
        }
        if (!joined.empty()) joined += " | ";
        joined += line;
    }
    return log::quoted(joined);
}

Status ensure_lease_file(const std::string& path) {
    const auto dir = std::filesystem::path(path).parent_path();
    if (!dir.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec) return fail(fmt::format("Failed to create lease dir: {}", errno_text(ec.value())));
    }
    if (!exists(path)) {
        // The path is the operator's own setting: a symbolic link there points where they want it.
        const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        if (fd < 0) return fail(fmt::format("Failed to create lease file: {}", errno_text(errno)));
        ::close(fd);
    }
    return {};
}

Status check_dhcpd_config(const std::string& candidate, const std::string& lease_file, const DhcpPaths& paths) {
    auto out = utils::run_command(service::service_command(paths.program, {"-t", "-cf", candidate, "-lf", lease_file}));
    if (!out) {
        return fail(fmt::format("dhcpd config syntax check failed: {}", utils::display_command_error(out.error())));
    }
    return {};
}

namespace {

// What it read, for the next start-up to tell whether it still runs the LKG file.
Status record_started_dhcpd(const DhcpPaths& paths) {
    return served_record(paths).record_started(paths.pid_file, {paths.config});
}

Status start_unrecorded_dhcpd(const std::string& lease_file, const std::vector<std::string>& ifaces,
                              const DhcpPaths& paths) {
    std::vector<std::string> args{"-cf", paths.config, "-lf", lease_file, "-pf", paths.pid_file};
    args.insert(args.end(), ifaces.begin(), ifaces.end());
    if (auto st = service::clear_pid_file_path(paths.pid_file); !st) {
        return fail(fmt::format("Failed to start dhcpd: {}", st.error().message));
    }
    auto out = utils::run_command(service::service_command(paths.program, std::move(args)));
    if (!out) {
        // dhcpd explains a failure in twenty lines, most of them always the same: one line here.
        auto err = out.error();
        err.stderr_text = fold_dhcpd_output(err.stderr_text);
        return fail(fmt::format("Failed to start dhcpd: {}", utils::display_command_error(err)));
    }
    // The process that wrote the pid file, not the launcher that forked it.
    const auto started = service::await_started({paths.program, paths.config, paths.pid_file}, {}, paths.runner);
    if (!started) return fail(fmt::format("Failed to start dhcpd: {}", started.error()));
    return {};
}

}  // namespace

Status start_dhcpd(const std::string& lease_file, const std::vector<std::string>& ifaces, const DhcpPaths& paths) {
    if (auto st = start_unrecorded_dhcpd(lease_file, ifaces, paths); !st) return st;
    (void)record_started_dhcpd(paths);  // logged; without it the next start restarts it on the same file
    return {};
}

Status stop_dhcpd(const DhcpPaths& paths) {
    const auto found = running_dhcpd(paths);
    if (!found) return fail(fmt::format("Failed to stop dhcpd: {}", found.error()));
    if (const auto& pid = *found) {
        if (!service::terminate_and_wait(*pid, std::chrono::seconds(kStopWaitSecs))) {
            return fail(fmt::format("dhcpd (pid {}) is still running after {} s", *pid, kStopWaitSecs));
        }
        ::unlink(paths.pid_file.c_str());  // of the dhcpd stopped here
    } else {
        // The pid file may name a process that is not ours to signal.
        remove_stale_pid_file(paths);
    }
    served_record(paths).drop();
    return {};
}

namespace {

// The file a deploy left is the LKG now: one moved aside at an earlier start is no longer unknown.
void settle_dhcp_lkg(const DhcpPaths& paths) {
    if (auto settled = utils::settle_moved_aside(paths.config); !settled) {
        log::warn(kLogTarget, "{}", settled.error().message);
    }
}

}  // namespace

Status reload_dhcp_anchor(pf::PfctlOps& ops, const std::vector<DhcpScope>& scopes, const DhcpPaths& paths) {
    if (auto st = pf::apply_anchor(ops, kAnchor, render_dhcp_anchor_rules(scopes), paths.anchor_tmp); !st) return st;
    log::info(kLogTarget, "DHCP anchor 'dhcp' reloaded");
    return {};
}

tl::expected<std::string, DhcpError> deploy_dhcp(pf::PfctlOps& ops, const config::DhcpSettings& settings,
                                                 const DhcpData& data, const DhcpPaths& paths) {
    if (!utils::is_executable(paths.program)) return tl::unexpected(DhcpError::dhcpd_not_available());
    if (auto problem = validate_dhcp_data(data)) return step_failed(std::move(*problem));
    if (auto st = ensure_lease_file(settings.lease_file); !st) return step_failed(st.error().message);

    const std::string text = render_dhcpd_config(settings, data);
    const std::string candidate = paths.candidate();
    if (auto st = utils::write_atomic(candidate, text); !st) {
        return step_failed(fmt::format("Failed to write dhcpd config: {}", st.error().message));
    }
    if (auto st = check_dhcpd_config(candidate, settings.lease_file, paths); !st) return step_failed(st.error().message);
    // A pid file dhcpd cannot write would fail its start after the running one was stopped: found
    // first, it leaves the running dhcpd and its file as they are.
    if (!data.scopes.empty()) {
        if (auto st = service::clear_pid_file_path(paths.pid_file); !st) {
            return step_failed(fmt::format("Failed to start dhcpd: {}", st.error().message));
        }
    }
    if (auto st = utils::replace_own_file(candidate, paths.config); !st) {
        return step_failed(fmt::format("Failed to rename dhcpd config: {}", st.error().message));
    }
    log::info(kLogTarget, "DHCP config written to {}", paths.config);

    if (data.scopes.empty()) {
        if (auto st = reload_dhcp_anchor(ops, {}, paths); !st) return step_failed(st.error().message);
        const service::RanBefore ran(running_dhcpd(paths));
        if (!ran.known()) return step_failed(fmt::format("dhcpd left alone: {}", ran.why_unknown()));
        if (ran.yes() || service::pid_file_present(paths.pid_file)) {
            if (auto st = stop_dhcpd(paths); !st) return step_failed(st.error().message);
            log::info(kLogTarget, "dhcpd stopped (empty scopes)");
        }
        settle_dhcp_lkg(paths);
        return std::string("Deploy DHCP done");
    }

    // The daemon's dhcpd is found by its command line even when the pid file names another
    // process or is damaged: a second one is never started beside it.
    const service::RanBefore ran(running_dhcpd(paths));
    if (!ran.known()) return step_failed(fmt::format("dhcpd left alone: {}", ran.why_unknown()));
    if (ran.yes() || service::pid_file_present(paths.pid_file)) {
        if (auto st = stop_dhcpd(paths); !st) return step_failed(st.error().message);
        log::info(kLogTarget, "dhcpd stopped");
    } else {
        log::info(kLogTarget, "dhcpd is not running");
    }
    if (auto st = start_unrecorded_dhcpd(settings.lease_file, unique_ifaces(data.scopes), paths); !st) {
        return step_failed(st.error().message);
    }
    log::info(kLogTarget, "dhcpd started");
    // The file dhcpd runs is the LKG already, with no previous one to go back to: pf is made to
    // match it, and the reply says that dhcpd runs it unrecorded.
    const auto recorded = record_started_dhcpd(paths);
    if (auto st = reload_dhcp_anchor(ops, data.scopes, paths); !st) return step_failed(st.error().message);
    if (!recorded) {
        return step_failed(fmt::format("Failed to record the DHCP configuration dhcpd runs: {}", recorded.error().message));
    }
    settle_dhcp_lkg(paths);
    return std::string("Deploy DHCP done");
}

Result<std::optional<std::string>> init_dhcp(pf::PfctlOps& ops, const config::DhcpSettings& settings,
                                             const DhcpPaths& paths) {
    if (!utils::is_executable(paths.program)) {
        log::warn(kLogTarget, "dhcpd not available at {}", paths.program);
        return std::nullopt;
    }
    if (auto st = ensure_lease_file(settings.lease_file); !st) return tl::unexpected(st.error());
    // An LKG the disk will not give is not an absent one: the component fails, and a dhcpd that
    // outlived the daemon is left to what it serves, since nothing tells what that is. So is one
    // the reader could not use there (no regular file, no text) and moved aside.
    const utils::AsideWatch watch;
    const auto read = utils::read_text_file_if_present(paths.config);
    if (const auto moved = watch.at(paths.config)) {
        return service::restore_failed(kLogTarget, service::lkg_moved_aside(*moved));
    }
    if (!read) {
        return service::restore_failed_line(
            kLogTarget, fmt::format("Failed to read DHCP LKG config {}: {}", paths.config, read.error().message));
    }
    if (!*read) {
        log::info(kLogTarget, "No DHCP LKG config found, dhcpd ready");
        return std::nullopt;
    }
    const std::string& lkg = **read;
    // The LKG file decides: its scopes' interfaces are served and let through pf, and the dhcpd
    // that serves them runs exactly that file. A dhcpd that outlived the daemon is kept only when
    // it was started on it; any other one (the daemon died between writing the file and
    // restarting dhcpd, or the LKG serves nothing) is stopped.
    const std::vector<DhcpScope> scopes = served_scopes(lkg);
    const auto found = running_dhcpd(paths);
    const bool running_lkg = found && *found && !scopes.empty() && served_record(paths).matches({paths.config}, **found);
    // What dhcpd itself refuses would stop the dhcpd that serves and start none.
    if (found && !running_lkg) {
        auto check = service::service_command(paths.program, {"-t", "-cf", paths.config, "-lf", settings.lease_file});
        if (auto refused = service::lkg_refused(kLogTarget, paths.config, std::move(check),
                                                utils::system_command_runner(), fold_dhcpd_output)) {
            return refused;
        }
    }
    if (found && *found) {
        const std::int32_t pid = **found;
        if (running_lkg) {
            log::info(kLogTarget, "dhcpd (pid {}) already runs the LKG config, kept", pid);
        } else {
            log::info(kLogTarget, "dhcpd (pid {}) does not run the LKG config, stopping it", pid);
            // One that would be started again in its place needs a pid file it can write.
            if (!scopes.empty()) {
                if (auto st = service::clear_pid_file_path(paths.pid_file); !st) {
                    return service::restore_failed_line(
                        kLogTarget, fmt::format("dhcpd (pid {}) left running at init: {}", pid, st.error().message));
                }
            }
            if (auto st = stop_dhcpd(paths); !st) {
                return service::restore_failed_line(
                    kLogTarget, fmt::format("Failed to stop dhcpd at init: {}", st.error().message));
            }
        }
    } else if (found && service::pid_file_present(paths.pid_file)) {
        // It names no dhcpd of ours.
        remove_stale_pid_file(paths);
        served_record(paths).drop();
    }
    std::optional<std::string> failure;
    if (!found) {
        // Nothing is signalled, nor started beside a dhcpd that may be the daemon's; the pass rules
        // of the LKG need neither.
        failure = service::restore_failed_line(kLogTarget, fmt::format("dhcpd left alone at init: {}", found.error()));
    } else if (scopes.empty()) {
        log::info(kLogTarget, "DHCP LKG config serves no scope, dhcpd not started");
    } else if (!running_lkg) {
        if (auto st = start_dhcpd(settings.lease_file, unique_ifaces(scopes), paths); !st) {
            failure = service::restore_failed_line(
                kLogTarget, fmt::format("Failed to start dhcpd from LKG: {}", st.error().message));
        } else {
            log::info(kLogTarget, "dhcpd started from LKG config");
        }
    }
    // pf holds nothing after a reboot: without the pass rules no client would get a lease.
    if (auto st = reload_dhcp_anchor(ops, scopes, paths); !st) {
        auto text = service::restore_failed_line(
            kLogTarget, fmt::format("Failed to reload DHCP anchor at init: {}", st.error().message));
        if (!failure) failure = std::move(text);
    }
    return failure;
}

}  // namespace zelkor::dhcp
