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

// `launched` tells whether the start may have left a dnsmasq (service::launch_may_have_left_master).
Status start_unrecorded(const DnsPaths& paths, bool* launched = nullptr) {
    // dnsmasq forks into the background itself and exits 0 once it serves.
    if (auto st = service::clear_pid_file_path(paths.pid_file); !st) {
        return fail(fmt::format("Failed to start dnsmasq: {}", st.error().message));
    }
    auto out = utils::run_command({paths.program, {"-C", paths.config}});
    if (launched) *launched = service::launch_may_have_left_master(out);
    if (!out) return fail(fmt::format("Failed to start dnsmasq: {}", utils::display_command_error(out.error())));
    // The process that wrote the pid file, not the launcher that forked it.
    const auto started = service::await_started({paths.program, paths.config, paths.pid_file}, {}, paths.runner);
    if (!started) return fail(fmt::format("Failed to start dnsmasq: {}", started.error()));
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

Status stop_dnsmasq(const DnsPaths& paths) {
    const auto found = running_dnsmasq(paths);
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
    bool running_lkg = false;
    const auto found = running_dnsmasq(paths);
    if (found && *found) {
        const std::int32_t pid = **found;
        if (served_record(paths).matches({paths.config}, pid)) {
            running_lkg = true;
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
    const std::string candidate = paths.candidate();

    if (auto st = utils::write_atomic(candidate, text); !st) {
        return step_failed(fmt::format("Failed to write dnsmasq config: {}", st.error().message));
    }
    if (auto out = utils::run_command({paths.program, {"--test", "-C", candidate}}); !out) {
        remove_quietly(candidate);
        return step_failed(
            fmt::format("dnsmasq config syntax check failed: {}", utils::display_command_error(out.error())));
    }

    const service::RanBefore ran(running_dnsmasq(paths));
    if (!ran.known()) {
        remove_quietly(candidate);
        return step_failed(fmt::format("dnsmasq left alone: {}", ran.why_unknown()));
    }
    const bool running = ran.yes();
    if (running && previous && *previous == text) {
        remove_quietly(candidate);
        if (auto st = sighup_dnsmasq(paths); !st) return step_failed(st.error().message);
        log::info(kLogTarget, "dnsmasq cache flushed via SIGHUP (config unchanged)");
    } else {
        // A pid file dnsmasq cannot write would fail the new start and the previous one's alike:
        // found while the running dnsmasq still serves, it keeps serving.
        if (auto st = service::clear_pid_file_path(paths.pid_file); !st) {
            remove_quietly(candidate);
            return step_failed(fmt::format("Failed to start dnsmasq: {}", st.error().message));
        }
        if (running) {
            if (auto st = stop_dnsmasq(paths); !st) return step_failed(st.error().message);
        }
        if (auto renamed = utils::replace_own_file(candidate, paths.config); !renamed) {
            remove_quietly(candidate);
            if (running) {
                // The one stopped above comes back: a put-back, which the drain's end does not cut.
                const utils::PuttingBack putting_back;
                if (auto st = start_dnsmasq(paths); !st) {
                    log::error(kLogTarget, "dnsmasq failed on the untouched config: {}", st.error().message);
                }
            }
            return step_failed(fmt::format("Failed to rename dnsmasq config: {}", renamed.error().message));
        }
        log::info(kLogTarget, "DNS config written to {}", paths.config);
        // Started at once, and the deploy goes on only once the new forwarder answers and is
        // recorded as running the file.
        bool launched = false;
        auto st = start_unrecorded(paths, &launched);
        if (st) {
            st = await_dnsmasq_answer(settings.port);
            if (st) {
                if (auto recorded = record_started_dnsmasq(paths); !recorded) {
                    st = fail(fmt::format("Failed to record the DNS configuration dnsmasq runs: {}",
                                          recorded.error().message));
                }
            }
        }
        if (!st) {
            // One that runs but never answers, or unrecorded, or whose start could not be told,
            // makes way for the previous configuration; only once none is known to run is that
            // started, never beside one that may still run. All of it is the put-back, the look
            // at the process table and the stop included: one under way when the drain ends goes
            // on within the stop window, as one begun after it does.
            const utils::PuttingBack putting_back;
            // A forwarder found when none ran before and the start left none (its launcher failed,
            // on a port taken) served before the deploy, missed by the look that found none: it
            // still runs the previous configuration, whose file comes back, and is never stopped.
            if (!running && !launched) {
                if (const auto found = running_dnsmasq(paths); found && *found) {
                    const bool back = put_back_previous_dnsmasq_file(previous, paths);
                    log::warn(kLogTarget, "dnsmasq (pid {}) was not started by this deploy: left running{}", **found,
                              back ? " on the previous config" : "");
                    return step_failed(st.error().message);
                }
            }
            if (auto stopped = stop_dnsmasq(paths); !stopped) {
                const bool back = put_back_previous_dnsmasq_file(previous, paths);
                return step_failed(fmt::format("{}; {}; {}no dnsmasq was started beside one that may run",
                                               st.error().message, stopped.error().message,
                                               back ? "the previous dnsmasq config is back, and " : ""));
            }
            restore_previous_dnsmasq_config(previous, paths);
            return step_failed(st.error().message);
        }
        log::info(kLogTarget, "dnsmasq started on the new config");
    }

    if (auto st = reload_dns_anchor(ops, settings, paths); !st) return step_failed(st.error().message);
    return std::string("Deploy DNS done");
}

}  // namespace zelkor::dns
