#include "dns/manager.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <sys/stat.h>
#include <thread>

#include <fmt/format.h>

#include "dns/config_text.hpp"
#include "dns/status.hpp"
#include "pf/anchor.hpp"
#include "service/pid.hpp"
#include "service/restore.hpp"
#include "service/served.hpp"
#include "utils/command.hpp"
#include "utils/fd.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"
#include "utils/log_text.hpp"
#include "utils/secret_text.hpp"
#include "utils/text.hpp"

namespace zelkor::dns {
namespace {

constexpr int kStopWaitSecs = 3;
// How long a started dnsmasq may take to answer its first question.
constexpr std::chrono::milliseconds kAnswerWait{5000};

tl::unexpected<DnsError> step_failed(std::string text) { return tl::unexpected(DnsError::deploy(std::move(text))); }

void remove_quietly(const std::string& path) { ::unlink(path.c_str()); }

// Asks 127.0.0.1:`port` a CHAOS question until an answer comes, at most `limit`. The wait is for
// the answer itself; only while nobody listens on the port yet (refused at once) is the question
// asked again, after a pause of 1 ms growing to 20 ms.
bool answers_on(std::uint16_t port, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const utils::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!fd.valid() || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return false;
    constexpr std::uint16_t kId = 0x7a6b;
    const auto query = build_chaos_query(kId, "cachesize.bind");
    int pause_ms = 1;
    bool ask = true;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        if (ask) (void)::send(fd.get(), query.data(), query.size(), 0);
        ask = false;
        pollfd p{fd.get(), POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r == 0) return false;
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        std::uint8_t buf[512];
        const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
        if (n >= 12 && buf[0] == (kId >> 8) && buf[1] == (kId & 0xff)) return true;
        if (n < 0 && errno == ECONNREFUSED) {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(pause_ms, left.count())));
            pause_ms = std::min(pause_ms * 2, 20);
            ask = true;
        }
    }
}

// The daemon's own dnsmasq: run on its configuration file, whatever the pid file says. The error
// says what could not be told; nothing is signalled then.
service::OwnPid running_dnsmasq(const DnsPaths& paths) {
    return service::find_own_pid({paths.program, paths.config, paths.pid_file}, {}, paths.runner);
}

// What the dnsmasq the daemon started runs: the process and the configuration file it read.
service::ServedRecord served_record(const DnsPaths& paths) { return service::ServedRecord(paths.started_record()); }

// What it read, for the next start-up to tell whether it still runs the LKG file.
Status record_started_dnsmasq(const DnsPaths& paths) {
    return served_record(paths).record_started(paths.pid_file, {paths.config});
}

// What the start created goes to `started`, when given (the processes that ran before the
// launcher are listed for it first).
Status start_unrecorded(const DnsPaths& paths, service::StartedMaster* started = nullptr) {
    // dnsmasq forks into the background itself and exits 0 once it serves.
    if (auto st = service::clear_pid_file_path(paths.pid_file); !st) {
        return fail(fmt::format("Failed to start dnsmasq: {}", st.error().message));
    }
    if (started) *started = service::StartedMaster::before_launch(paths.runner, {});
    auto out = utils::run_command(service::service_command(paths.program, {"-C", paths.config}));
    if (started) started->launched(out);
    if (!out) return fail(fmt::format("Failed to start dnsmasq: {}", utils::display_command_error(out.error())));
    // The process that wrote the pid file, not the launcher that forked it.
    const auto master = service::await_started({paths.program, paths.config, paths.pid_file}, {}, paths.runner);
    if (!master) return fail(fmt::format("Failed to start dnsmasq: {}", master.error()));
    if (started && *master) started->wrote_pid_file(**master);
    return {};
}

}  // namespace

Status start_dnsmasq(const DnsPaths& paths) {
    if (auto st = start_unrecorded(paths); !st) return st;
    (void)record_started_dnsmasq(paths);  // logged; without it the next start restarts it on the same file
    return {};
}

Status await_dnsmasq_answer(std::uint16_t port) {
    if (answers_on(port, kAnswerWait)) return {};
    return fail(fmt::format("Failed to start dnsmasq: no answer on 127.0.0.1 port {} within {} s", port,
                            kAnswerWait.count() / 1000));
}

Status sighup_dnsmasq(const DnsPaths& paths) {
    const auto found = running_dnsmasq(paths);
    if (!found) return fail(fmt::format("Failed to send SIGHUP: {}", found.error()));
    const auto& pid = *found;
    if (!pid) return fail("dnsmasq pidfile not found");
    auto out = paths.runner.run({service::kKillPath, {"-HUP", std::to_string(*pid)}});
    if (!out) return fail(fmt::format("Failed to send SIGHUP: {}", utils::display_command_error(out.error())));
    return {};
}

namespace {

// Stops the dnsmasq a look found (`found`), and waits until it has ended.
Status stop_found_dnsmasq(const DnsPaths& paths, const service::OwnPid& found) {
    if (!found) return fail(fmt::format("Failed to stop dnsmasq: {}", found.error()));
    const auto& pid = *found;
    if (pid && !service::terminate_and_wait(*pid, std::chrono::seconds(kStopWaitSecs))) {
        return fail(fmt::format("dnsmasq (pid {}) is still running after {} s", *pid, kStopWaitSecs));
    }
    // Of the dnsmasq stopped here; that of a live dnsmasq that is not the daemon's stays.
    if (pid) {
        remove_quietly(paths.pid_file);
    } else {
        (void)service::remove_stale_pid_file({paths.program, paths.config, paths.pid_file}, {}, paths.runner);
    }
    served_record(paths).drop();
    return {};
}

}  // namespace

Status stop_dnsmasq(const DnsPaths& paths) { return stop_found_dnsmasq(paths, running_dnsmasq(paths)); }

namespace {

// The previous configuration file back in place (none: the new one goes); false when it could not
// be written (logged).
bool put_back_previous_dnsmasq_file(const std::optional<std::string>& previous, const DnsPaths& paths) {
    if (!previous) {
        remove_quietly(paths.config);
        log::warn(kLogTarget, "No previous dnsmasq config to restore, LKG removed");
        return false;
    }
    if (auto st = utils::write_atomic(paths.config, *previous); !st) {
        log::error(kLogTarget, "Failed to restore previous dnsmasq config: {}", st.error().message);
        return false;
    }
    return true;
}

}  // namespace

void restore_previous_dnsmasq_config(const std::optional<std::string>& previous, const DnsPaths& paths) {
    const utils::PuttingBack putting_back;
    if (!put_back_previous_dnsmasq_file(previous, paths)) return;
    if (auto st = start_dnsmasq(paths); !st) {
        log::error(kLogTarget, "dnsmasq failed on the previous config: {}", st.error().message);
        return;
    }
    log::warn(kLogTarget, "dnsmasq restarted on the previous config");
}

Status reload_dns_anchor(pf::PfctlOps& ops, const config::DnsSettings& settings, const DnsPaths& paths) {
    auto st = pf::apply_anchor(ops, kAnchor, render_dns_anchor_rules(settings.iface, settings.port), paths.anchor_tmp);
    if (!st) return st;
    log::info(kLogTarget, "DNS rdr anchor 'dns' reloaded");
    return {};
}

std::optional<std::string> init_dns(pf::PfctlOps& ops, const config::DnsSettings& settings, const DnsPaths& paths) {
    if (!utils::is_executable(paths.program)) {
        log::warn(kLogTarget, "dnsmasq not available at {}", paths.program);
        return std::nullopt;
    }
    const utils::AsideWatch watch;
    const auto read = utils::read_text_file_if_present(paths.config);
    // An LKG moved aside is no LKG, but a dnsmasq that outlived the daemon may still run it:
    // nothing tells what that one serves, so it is left as it runs, and the restore failed.
    if (const auto moved = watch.at(paths.config)) {
        return service::restore_failed(kLogTarget, service::lkg_moved_aside(*moved));
    }
    if (auto st = utils::validate_interface_name(settings.iface); !st) {
        std::optional<std::string> text = service::restore_failed_line(
            kLogTarget, fmt::format("DNS interface validation failed at init: {}", st.error().message));
        // Without an LKG there is nothing the bad interface keeps from running.
        return !read || *read ? text : std::nullopt;
    }
    // An LKG the disk will not give is not an absent one: the component fails, and a dnsmasq that
    // outlived the daemon is left to what it runs, since nothing tells what that is.
    if (!read) {
        return service::restore_failed_line(
            kLogTarget, fmt::format("Failed to read DNS LKG config {}: {}", paths.config, read.error().message));
    }
    if (!*read) {
        log::info(kLogTarget, "No DNS LKG config found, dnsmasq ready");
        return std::nullopt;
    }
    // A dnsmasq that outlived the daemon is kept only when it was started on exactly the LKG file;
    // any other one (the daemon died between writing the file and restarting it, or somebody else
    // started it) makes way for one that is.
    const auto found = running_dnsmasq(paths);
    const bool running_lkg = found && *found && served_record(paths).matches({paths.config}, **found);
    // What dnsmasq itself refuses would stop the forwarder that serves and start none.
    if (found && !running_lkg) {
        auto check = service::service_command(paths.program, {"--test", "-C", paths.config});
        if (auto refused = service::lkg_refused(kLogTarget, paths.config, std::move(check))) {
            return refused;
        }
    }
    if (found && *found) {
        const std::int32_t pid = **found;
        if (running_lkg) {
            log::info(kLogTarget, "dnsmasq (pid {}) already runs the LKG config, kept", pid);
        } else {
            log::info(kLogTarget, "dnsmasq (pid {}) does not run the LKG config, restarting it", pid);
            if (auto st = service::clear_pid_file_path(paths.pid_file); !st) {
                return service::restore_failed_line(
                    kLogTarget, fmt::format("dnsmasq (pid {}) left running at init: {}", pid, st.error().message));
            }
            if (auto st = stop_dnsmasq(paths); !st) {
                return service::restore_failed_line(
                    kLogTarget, fmt::format("Failed to stop dnsmasq at init: {}", st.error().message));
            }
        }
    }
    std::optional<std::string> failure;
    if (!found) {
        // Nothing is signalled, nor started beside a dnsmasq that may be the daemon's; the redirect
        // of the LKG needs neither.
        failure = service::restore_failed_line(kLogTarget, fmt::format("dnsmasq left alone at init: {}", found.error()));
    } else if (!running_lkg) {
        auto st = start_dnsmasq(paths);
        if (st) st = await_dnsmasq_answer(settings.port);
        if (!st) return service::restore_failed_line(
            kLogTarget, fmt::format("Failed to start dnsmasq from LKG: {}", st.error().message));
        log::info(kLogTarget, "dnsmasq started from LKG config");
    }
    // pf holds nothing after a reboot: the redirect comes back whenever a configuration exists.
    if (auto st = reload_dns_anchor(ops, settings, paths); !st) {
        auto text = service::restore_failed_line(
            kLogTarget, fmt::format("Failed to reload DNS rdr rule at init: {}", st.error().message));
        if (!failure) failure = std::move(text);
    }
    return failure;
}

namespace {

// Writes the candidate configuration and has dnsmasq check it; a refused one goes again.
Status stage_dnsmasq_config(const std::string& text, const DnsPaths& paths) {
    const std::string candidate = paths.candidate();
    if (auto st = utils::write_atomic(candidate, text); !st) {
        return fail(fmt::format("Failed to write dnsmasq config: {}", st.error().message));
    }
    if (auto out = utils::run_command(service::service_command(paths.program, {"--test", "-C", candidate})); !out) {
        remove_quietly(candidate);
        return fail(fmt::format("dnsmasq config syntax check failed: {}", utils::display_command_error(out.error())));
    }
    return {};
}

// The running dnsmasq already runs the text: only its cache is flushed.
Status flush_dnsmasq_cache(const DnsPaths& paths) {
    remove_quietly(paths.candidate());
    if (auto st = sighup_dnsmasq(paths); !st) return st;
    log::info(kLogTarget, "dnsmasq cache flushed via SIGHUP (config unchanged)");
    return {};
}

// The candidate becomes the live file. One that cannot goes, and a dnsmasq stopped for it
// (`stopped`) comes back on the untouched file: a put-back, which the drain's end does not cut.
Status rename_dnsmasq_candidate(bool stopped, const DnsPaths& paths) {
    const std::string candidate = paths.candidate();
    auto renamed = utils::replace_own_file(candidate, paths.config);
    if (renamed) {
        log::info(kLogTarget, "DNS config written to {}", paths.config);
        return {};
    }
    remove_quietly(candidate);
    if (stopped) {
        const utils::PuttingBack putting_back;
        if (auto st = start_dnsmasq(paths); !st) {
            log::error(kLogTarget, "dnsmasq failed on the untouched config: {}", st.error().message);
        }
    }
    return fail(fmt::format("Failed to rename dnsmasq config: {}", renamed.error().message));
}

// Starts dnsmasq on the live file, waits until it answers, and records what it runs. What the start
// created goes to `started`.
Status start_answering_dnsmasq(const config::DnsSettings& settings, service::StartedMaster& started,
                               const DnsPaths& paths) {
    if (auto st = start_unrecorded(paths, &started); !st) return st;
    if (auto st = await_dnsmasq_answer(settings.port); !st) return st;
    if (auto recorded = record_started_dnsmasq(paths); !recorded) {
        return fail(fmt::format("Failed to record the DNS configuration dnsmasq runs: {}", recorded.error().message));
    }
    return {};
}

// The new forwarder failed (`failed`: it did not start, never answered, was not recorded, or could
// not be told) and makes way for the previous configuration; only once none is known to run is
// that started, never beside one that may still run. All of it is the put-back, the look at the
// process table and the stop included: one under way when the drain ends goes on within the stop
// window, as one begun after it does. Gives the deploy's error.
// A forwarder served (`ran`) a file of which none was there to keep (moved aside as damaged): then
// no previous one can come back, and the error says so and what runs.
Status put_back_previous_dnsmasq(Status failed, const std::optional<std::string>& previous, bool ran,
                                 const service::StartedMaster& started, const DnsPaths& paths) {
    const utils::PuttingBack putting_back;
    const bool lost = ran && !previous;
    const auto lost_with = [&](std::optional<std::int32_t> runs) {
        return fail(fmt::format("{}; {}", failed.error().message,
                                service::previous_files_lost(kLogTarget, "DNS", "dnsmasq", runs)));
    };
    // A forwarder found that the start did not create (its launcher failed on a port taken, or it
    // ran before the launcher) served before the deploy, missed by the look that found none: it
    // still runs the previous configuration, whose file comes back, and is never stopped.
    const auto found = running_dnsmasq(paths);
    if (found && *found && !started.created(**found)) {
        const bool back = put_back_previous_dnsmasq_file(previous, paths);
        log::warn(kLogTarget, "dnsmasq (pid {}) was not started by this deploy: left running{}", **found,
                  back ? " on the previous config" : "");
        return lost ? lost_with(**found) : failed;
    }
    if (auto stopped = stop_found_dnsmasq(paths, found); !stopped) {
        const bool back = put_back_previous_dnsmasq_file(previous, paths);
        return fail(fmt::format("{}; {}; {}no dnsmasq was started beside one that may run", failed.error().message,
                                stopped.error().message,
                                back ? "the previous dnsmasq config is back, and " : ""));
    }
    restore_previous_dnsmasq_config(previous, paths);
    return lost ? lost_with(std::nullopt) : failed;
}

// The new file goes live under a new dnsmasq: the one that runs (`running`) is stopped first, and
// the deploy goes on only once the new one answers and is recorded as running the file; otherwise
// the previous configuration comes back.
Status restart_dnsmasq_on_new_config(const config::DnsSettings& settings, const std::optional<std::string>& previous,
                                     bool running, const DnsPaths& paths) {
    // A pid file dnsmasq cannot write would fail the new start and the previous one's alike:
    // found while the running dnsmasq still serves, it keeps serving.
    if (auto st = service::clear_pid_file_path(paths.pid_file); !st) {
        remove_quietly(paths.candidate());
        return fail(fmt::format("Failed to start dnsmasq: {}", st.error().message));
    }
    if (running) {
        if (auto st = stop_dnsmasq(paths); !st) return st;
    }
    if (auto st = rename_dnsmasq_candidate(running, paths); !st) return st;
    service::StartedMaster started;
    if (auto st = start_answering_dnsmasq(settings, started, paths); !st) {
        return put_back_previous_dnsmasq(std::move(st), previous, running, started, paths);
    }
    log::info(kLogTarget, "dnsmasq started on the new config");
    return {};
}

}  // namespace

tl::expected<std::string, DnsError> deploy_dns(pf::PfctlOps& ops, const config::DnsSettings& settings,
                                               const DnsData& data, const DnsPaths& paths) {
    if (!utils::is_executable(paths.program)) return tl::unexpected(DnsError::dnsmasq_not_available());
    if (auto st = utils::validate_interface_name(settings.iface); !st) return step_failed(st.error().message);
    if (auto problem = check_dns_texts(data)) return step_failed(std::move(*problem));

    const std::string text = render_dnsmasq_config(settings, data, paths.pid_file);
    if (auto problem = check_dnsmasq_lines(text)) return step_failed(std::move(*problem));
    // A configuration that cannot be read as text counts as none: a failed start does not put it back.
    auto read = utils::read_text_file_if_present(paths.config);
    const std::optional<std::string> previous = read ? std::move(*read) : std::nullopt;
    if (auto st = stage_dnsmasq_config(text, paths); !st) return step_failed(st.error().message);

    const service::RanBefore ran(running_dnsmasq(paths));
    if (!ran.known()) {
        remove_quietly(paths.candidate());
        return step_failed(fmt::format("dnsmasq left alone: {}", ran.why_unknown()));
    }
    // The text dnsmasq runs already keeps the process; any other makes way for a new one.
    const bool unchanged = ran.yes() && previous == text;
    const Status ran_new =
        unchanged ? flush_dnsmasq_cache(paths) : restart_dnsmasq_on_new_config(settings, previous, ran.yes(), paths);
    if (!ran_new) return step_failed(ran_new.error().message);

    if (auto st = reload_dns_anchor(ops, settings, paths); !st) return step_failed(st.error().message);
    // The file dnsmasq runs is the LKG now: one moved aside at an earlier start is no longer unknown.
    if (auto settled = utils::settle_moved_aside(paths.config); !settled) {
        log::warn(kLogTarget, "{}", settled.error().message);
    }
    return std::string("Deploy DNS done");
}

}  // namespace zelkor::dns
