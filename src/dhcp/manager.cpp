#include "dhcp/manager.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "dhcp/config_text.hpp"
#include "pf/anchor.hpp"
#include "service/pid.hpp"
#include "utils/command.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"

namespace zelkor::dhcp {
namespace {

constexpr int kStopWaitSecs = 3;
constexpr std::chrono::milliseconds kStopPoll{100};

tl::unexpected<DhcpError> step_failed(std::string text) { return tl::unexpected(DhcpError::deploy(std::move(text))); }

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::optional<std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream buf;
    buf << in.rdbuf();
    return std::move(buf).str();
}

}  // namespace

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
    auto out = utils::run_command({paths.program, {"-t", "-cf", candidate, "-lf", lease_file}});
    if (!out) {
        return fail(fmt::format("dhcpd config syntax check failed: {}", utils::display_command_error(out.error())));
    }
    return {};
}

Status start_dhcpd(const std::string& lease_file, const std::vector<std::string>& ifaces, const DhcpPaths& paths) {
    std::vector<std::string> args{"-cf", paths.config, "-lf", lease_file, "-pf", paths.pid_file};
    args.insert(args.end(), ifaces.begin(), ifaces.end());
    auto out = utils::run_command({paths.program, std::move(args)});
    if (!out) return fail(fmt::format("Failed to start dhcpd: {}", utils::display_command_error(out.error())));
    return {};
}

Status stop_dhcpd(const DhcpPaths& paths) {
    // A stale pid file may name a process that is not ours to signal.
    if (auto pid = service::find_running_pid(paths.pid_file, paths.program)) {
        (void)utils::run_command({service::kKillPath, {std::to_string(*pid)}});
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kStopWaitSecs);
        while (service::pid_alive(*pid)) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return fail(fmt::format("dhcpd (pid {}) is still running after {} s", *pid, kStopWaitSecs));
            }
            std::this_thread::sleep_for(kStopPoll);
        }
    }
    ::unlink(paths.pid_file.c_str());
    return {};
}

Status reload_dhcp_anchor(pf::PfctlOps& ops, const std::vector<DhcpScope>& scopes, const DhcpPaths& paths) {
    const std::string rules = render_dhcp_anchor_rules(scopes);
    if (auto st = pf::apply_anchor(ops, kAnchor, rules, paths.anchor_tmp); !st) return st;
    log::info(kLogTarget, "DHCP anchor 'dhcp' reloaded");
    if (auto st = utils::write_atomic(paths.anchor_lkg, rules); !st) {
        log::warn(kLogTarget, "Failed to keep the DHCP anchor rules for start-up: {}", st.error().message);
    }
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
    if (::rename(candidate.c_str(), paths.config.c_str()) != 0) {
        return step_failed(fmt::format("Failed to rename dhcpd config: {}", errno_text(errno)));
    }
    log::info(kLogTarget, "DHCP config written to {}", paths.config);

    if (data.scopes.empty()) {
        if (auto st = reload_dhcp_anchor(ops, {}, paths); !st) return step_failed(st.error().message);
        if (service::pid_file_present(paths.pid_file)) {
            if (auto st = stop_dhcpd(paths); !st) return step_failed(st.error().message);
            log::info(kLogTarget, "dhcpd stopped (empty scopes)");
        }
        return std::string("Deploy DHCP done");
    }

    if (service::pid_file_present(paths.pid_file)) {
        if (auto st = stop_dhcpd(paths); !st) return step_failed(st.error().message);
        log::info(kLogTarget, "dhcpd stopped");
    } else {
        log::info(kLogTarget, "dhcpd is not running");
    }
    if (auto st = start_dhcpd(settings.lease_file, unique_ifaces(data.scopes), paths); !st) {
        return step_failed(st.error().message);
    }
    log::info(kLogTarget, "dhcpd started");
    if (auto st = reload_dhcp_anchor(ops, data.scopes, paths); !st) return step_failed(st.error().message);
    return std::string("Deploy DHCP done");
}

Status init_dhcp(pf::PfctlOps& ops, const config::DhcpSettings& settings, const DhcpPaths& paths) {
    if (!utils::is_executable(paths.program)) {
        log::warn(kLogTarget, "dhcpd not available at {}", paths.program);
        return {};
    }
    if (auto st = ensure_lease_file(settings.lease_file); !st) return st;
    if (!exists(paths.config)) {
        log::info(kLogTarget, "No DHCP LKG config found, dhcpd ready");
        return {};
    }
    if (auto st = start_dhcpd(settings.lease_file, {}, paths); !st) {
        log::warn(kLogTarget, "Failed to start dhcpd from LKG: {}", st.error().message);
    } else {
        log::info(kLogTarget, "dhcpd started from LKG config");
    }
    // pf holds nothing after a reboot: without the pass rules no client would get a lease.
    if (auto rules = read_file(paths.anchor_lkg)) {
        if (auto st = pf::apply_anchor(ops, kAnchor, *rules, paths.anchor_tmp); !st) {
            log::warn(kLogTarget, "Failed to reload DHCP anchor at init: {}", st.error().message);
        } else {
            log::info(kLogTarget, "DHCP anchor 'dhcp' reloaded");
        }
    }
    return {};
}

}  // namespace zelkor::dhcp
