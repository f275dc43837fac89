#include "dns/manager.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>

#include <fmt/format.h>

#include "dns/config_text.hpp"
#include "pf/anchor.hpp"
#include "service/pid.hpp"
#include "utils/command.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"

namespace zelkor::dns {
namespace {

constexpr int kStopWaitSecs = 3;
constexpr std::chrono::milliseconds kStopPoll{100};

tl::unexpected<DnsError> step_failed(std::string text) { return tl::unexpected(DnsError::deploy(std::move(text))); }

std::optional<std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(buf).str();
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

void remove_quietly(const std::string& path) { ::unlink(path.c_str()); }

}  // namespace

Status start_dnsmasq(const DnsPaths& paths) {
    // dnsmasq forks into the background itself and exits 0 once it serves.
    auto out = utils::run_command({paths.program, {"-C", paths.config}});
    if (!out) return fail(fmt::format("Failed to start dnsmasq: {}", utils::display_command_error(out.error())));
    return {};
}

Status sighup_dnsmasq(const DnsPaths& paths) {
    auto pid = service::read_pid_file(paths.pid_file);
    if (!pid || *pid < 1) return fail("dnsmasq pidfile not found");
    auto out = utils::run_command({service::kKillPath, {"-HUP", std::to_string(*pid)}});
    if (!out) return fail(fmt::format("Failed to send SIGHUP: {}", utils::display_command_error(out.error())));
    return {};
}

Status stop_dnsmasq(const DnsPaths& paths) {
    auto pid = service::find_running_pid(paths.pid_file, paths.program);
    if (!pid) {
        remove_quietly(paths.pid_file);
        return {};
    }
    (void)utils::run_command({service::kKillPath, {std::to_string(*pid)}});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kStopWaitSecs);
    while (service::pid_alive(*pid)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return fail(fmt::format("dnsmasq (pid {}) is still running after {} s", *pid, kStopWaitSecs));
        }
        std::this_thread::sleep_for(kStopPoll);
    }
    remove_quietly(paths.pid_file);
    return {};
}

void restore_previous_dnsmasq_config(const std::optional<std::string>& previous, const DnsPaths& paths) {
    if (!previous) {
        remove_quietly(paths.config);
        log::warn(kLogTarget, "No previous dnsmasq config to restore, LKG removed");
        return;
    }
    if (auto st = utils::write_atomic(paths.config, *previous); !st) {
        log::error(kLogTarget, "Failed to restore previous dnsmasq config: {}", st.error().message);
        return;
    }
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

void init_dns(pf::PfctlOps& ops, const config::DnsSettings& settings, const DnsPaths& paths) {
    if (!utils::is_executable(paths.program)) {
        log::warn(kLogTarget, "dnsmasq not available at {}", paths.program);
        return;
    }
    if (auto st = utils::validate_interface_name(settings.iface); !st) {
        log::warn(kLogTarget, "DNS interface validation failed at init: {}", st.error().message);
        return;
    }
    if (!exists(paths.config)) {
        log::info(kLogTarget, "No DNS LKG config found, dnsmasq ready");
        return;
    }
    // A dnsmasq that outlived the daemon already serves the LKG file; a second one could not bind.
    if (auto pid = service::find_running_pid(paths.pid_file, paths.program)) {
        log::info(kLogTarget, "dnsmasq already running (pid {}), kept on the LKG config", *pid);
    } else if (auto st = start_dnsmasq(paths); !st) {
        log::warn(kLogTarget, "Failed to start dnsmasq from LKG: {}", st.error().message);
    } else {
        log::info(kLogTarget, "dnsmasq started from LKG config");
    }
    // pf holds nothing after a reboot: the redirect comes back whenever a configuration exists.
    if (auto st = reload_dns_anchor(ops, settings, paths); !st) {
        log::warn(kLogTarget, "Failed to reload DNS rdr rule at init: {}", st.error().message);
    }
}

tl::expected<std::string, DnsError> deploy_dns(pf::PfctlOps& ops, const config::DnsSettings& settings,
                                               const DnsData& data, const DnsPaths& paths) {
    if (!utils::is_executable(paths.program)) return tl::unexpected(DnsError::dnsmasq_not_available());
    if (auto st = utils::validate_interface_name(settings.iface); !st) return step_failed(st.error().message);
    if (auto problem = check_dns_texts(data)) return step_failed(std::move(*problem));

    const std::string text = render_dnsmasq_config(settings, data, paths.pid_file);
    if (auto problem = check_dnsmasq_lines(text)) return step_failed(std::move(*problem));
    const std::optional<std::string> previous = read_file(paths.config);
    const std::string candidate = paths.candidate();

    if (auto st = utils::write_atomic(candidate, text); !st) {
        return step_failed(fmt::format("Failed to write dnsmasq config: {}", st.error().message));
    }
    if (auto out = utils::run_command({paths.program, {"--test", "-C", candidate}}); !out) {
        remove_quietly(candidate);
        return step_failed(
            fmt::format("dnsmasq config syntax check failed: {}", utils::display_command_error(out.error())));
    }

    const bool running = service::find_running_pid(paths.pid_file, paths.program).has_value();
    if (running && previous && *previous == text) {
        remove_quietly(candidate);
        if (auto st = sighup_dnsmasq(paths); !st) return step_failed(st.error().message);
        log::info(kLogTarget, "dnsmasq cache flushed via SIGHUP (config unchanged)");
    } else {
        if (running) {
            if (auto st = stop_dnsmasq(paths); !st) return step_failed(st.error().message);
        }
        if (::rename(candidate.c_str(), paths.config.c_str()) != 0) {
            const int err = errno;
            remove_quietly(candidate);
            if (running) {
                if (auto st = start_dnsmasq(paths); !st) {
                    log::error(kLogTarget, "dnsmasq failed on the untouched config: {}", st.error().message);
                }
            }
            return step_failed(fmt::format("Failed to rename dnsmasq config: {}", errno_text(err)));
        }
        log::info(kLogTarget, "DNS config written to {}", paths.config);
        if (auto st = start_dnsmasq(paths); !st) {
            restore_previous_dnsmasq_config(previous, paths);
            return step_failed(st.error().message);
        }
        log::info(kLogTarget, "dnsmasq started on the new config");
    }

    if (auto st = reload_dns_anchor(ops, settings, paths); !st) return step_failed(st.error().message);
    return std::string("Deploy DNS done");
}

}  // namespace zelkor::dns
