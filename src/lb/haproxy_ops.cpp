#include "lb/haproxy_ops.hpp"

#include <unistd.h>

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "lb/runtime_socket.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace zelkor::lb {
namespace {

constexpr std::string_view kTarget = "zelkor_edge_daemon::lb::apply";
constexpr std::chrono::seconds kSocketTimeout{2};

utils::CommandSpec haproxy_spec(const LbHost& host, std::vector<std::string> args) {
    return utils::CommandSpec{host.paths.haproxy, std::move(args), utils::kCommandTimeout, haproxy_environment()};
}

utils::CommandSpec kill_spec(const LbHost& host, std::string_view signal, std::int32_t pid) {
    return utils::CommandSpec{host.probes.kill, {std::string(signal), std::to_string(pid)}, utils::kCommandTimeout};
}

}  // namespace

LbHost::LbHost() : show_info(query_haproxy_info) {}

std::vector<std::string> haproxy_environment() { return {"PATH=/sbin:/bin:/usr/sbin:/usr/bin:/usr/local/sbin:/usr/local/bin"}; }

tl::expected<void, amqp::RpcError> check_haproxy_config(const LbHost& host, const std::string& path) {
    auto out = host.runner.run_output(haproxy_spec(host, {"-c", "-f", path}));
    if (!out) {
        return tl::unexpected(amqp::RpcError::from_error(
            Error(fmt::format("Failed to run haproxy config check: {}", utils::display_command_error(out.error())))));
    }
    if (out->code == 0) return {};
    std::string_view detail = utils::trim(out->stderr_text);
    if (detail.empty()) detail = utils::trim(out->stdout_text);
    return tl::unexpected(amqp::RpcError::invalid_params(fmt::format("haproxy config check failed: {}", detail)));
}

Status start_haproxy(const LbHost& host) {
    auto out = host.runner.run(haproxy_spec(host, {"-W", "-D", "-f", host.paths.config}));
    if (!out) return fail(fmt::format("Failed to start haproxy: {}", utils::display_command_error(out.error())));
    return {};
}

std::optional<std::int32_t> running_haproxy_pid(const LbHost& host) {
    if (auto pid = service::find_running_pid(host.paths.pid_file, "haproxy", host.probes)) return pid;
    if (::unlink(host.paths.pid_file.c_str()) == 0) {
        log::warn(kTarget, "Removed stale haproxy pid file {}", host.paths.pid_file);
    }
    return std::nullopt;
}

Status sigusr2_haproxy(const LbHost& host) {
    const auto pid = running_haproxy_pid(host);
    if (!pid) return fail("haproxy pidfile not found");
    auto out = host.runner.run(kill_spec(host, "-USR2", *pid));
    if (!out) return fail(fmt::format("Failed to send SIGUSR2 to haproxy: {}", utils::display_command_error(out.error())));
    return {};
}

Status stop_haproxy(const LbHost& host) {
    const auto pid = running_haproxy_pid(host);
    if (!pid) return {};
    auto out = host.runner.run(kill_spec(host, "-TERM", *pid));
    if (!out) return fail(fmt::format("Failed to stop haproxy: {}", utils::display_command_error(out.error())));
    ::unlink(host.paths.pid_file.c_str());
    return {};
}

std::optional<std::int32_t> serving_worker(const LbHost& host) {
    auto info = host.show_info(host.paths.socket);
    if (!info || info->pid < 1) return std::nullopt;
    return info->pid;
}

Status confirm_haproxy_serving(const LbHost& host, std::optional<std::int32_t> previous,
                               std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        const auto worker = serving_worker(host);
        if (worker && worker != previous) return {};
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(host.confirm_poll);
    }
    return fail(fmt::format("haproxy did not answer on {} with the new configuration within {}s", host.paths.socket,
                            std::chrono::duration<double>(host.confirm_wait).count()));
}

Status reload_haproxy_confirmed(const LbHost& host) {
    const auto before = serving_worker(host);
    const auto deadline = std::chrono::steady_clock::now() + host.confirm_wait;
    for (;;) {
        if (auto st = sigusr2_haproxy(host); !st) return st;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const auto wait = std::max(std::chrono::milliseconds(0), std::min(host.resignal, left));
        auto confirmed = confirm_haproxy_serving(host, before, wait);
        if (confirmed || std::chrono::steady_clock::now() >= deadline) return confirmed;
    }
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
