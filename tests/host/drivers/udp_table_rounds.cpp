// The UDP path on the host's real paths and pfctl: loads the anchor "lb" for one UDP pool of two
// loopback members (127.0.0.2 answers on the port given as argument, 127.0.0.3 does not), runs
// two rounds of the table loop (the second takes 127.0.0.3 out), then evicts the pool as a deploy
// that removes it would. Prints {"ok": ..., "table": the table as pfctl shows it} on standard output; log events go to standard error.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>
#include <spdlog/sinks/stdout_sinks.h>

#include "amqp/state.hpp"
#include "lb/evict.hpp"
#include "lb/probe/udp_table.hpp"
#include "lb/udp.hpp"
#include "pf/anchor.hpp"
#include "pf/pfctl.hpp"
#include "utils/async/runtime.hpp"
#include "utils/command.hpp"
#include "utils/log.hpp"

namespace {

using namespace zelkor;

[[noreturn]] void finish(bool ok, const std::string& error = {}, const std::string& table = {}) {
    nlohmann::ordered_json out;
    out["ok"] = ok;
    if (!ok) out["error"] = error;
    if (ok) out["table"] = table;
    std::puts(out.dump().c_str());
    std::fflush(stdout);
    std::_Exit(ok ? 0 : 1);
}

lb::Member member(const char* address, std::uint16_t port) {
    lb::Member m;
    m.ip = *lb::IpAddress::parse(address);
    m.port = port;
    return m;
}

}  // namespace

int main(int argc, char** argv) {
    auto err = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    err->set_pattern("%l %n: %v");
    log::outputs()->add_sink(err);
    if (argc != 2) finish(false, "usage: driver_udp_table_rounds PORT");
    const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));

    // The member that answers.
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.2", &sa.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) finish(false, "responder bind failed");
    std::thread([fd] {
        char buf[2048];
        for (;;) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            if (::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len) < 0) continue;
            ::sendto(fd, "pong", 4, 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }).detach();

    lb::LbData config;
    lb::VirtualServer vs;
    vs.id = "vs-dns";
    vs.ip_address = *lb::IpAddress::parse("192.0.2.10");
    vs.ports = {"53"};
    vs.profile.type = lb::ProfileType::FastUdp;
    vs.pool = "dns";
    config.virtual_servers.push_back(vs);
    lb::Pool pool;
    pool.id = "dns";
    pool.members = {member("127.0.0.2", port), member("127.0.0.3", port)};
    lb::Monitor monitor;
    monitor.type = lb::MonitorType::Udp;
    monitor.send = "ping";
    monitor.receive = "pong";
    monitor.interval = 0;
    monitor.timeout = 1;
    monitor.rise = 1;
    monitor.fall = 2;
    pool.monitor = monitor;
    config.pools.push_back(pool);

    auto ops = std::make_shared<pf::Pfctl>();
    if (auto loaded = pf::apply_anchor(*ops, "lb", lb::render_lb_anchor_rules(config), "/tmp/zelkor_lb_pass.tmp");
        !loaded) {
        finish(false, loaded.error().message);
    }

    amqp::DaemonServices services;
    services.pfctl_ops = ops;
    auto state = amqp::new_daemon_state(std::string("no packet logger"), std::move(services), true);
    utils::Runtime runtime(2, 4);
    runtime.block_on([](std::shared_ptr<amqp::DaemonState> s, lb::LbData d) -> boost::asio::awaitable<void> {
        auto guard = co_await s->deploy_lock.write();
        guard->desired_lb = std::move(d);
        guard->lb_generation += 1;
    }(state, config));

    lb::TableProbeLoopState loop;
    for (int round = 0; round < 2; ++round) {
        if (round > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        runtime.block_on(lb::run_table_probe_round(state, loop));
    }

    // What pf holds in the table after the rounds.
    auto shown = utils::run_command({"/sbin/pfctl", {"-a", "lb", "-t", "lb_udp_dns", "-T", "show"}, std::chrono::seconds(30)});
    if (!shown) finish(false, utils::display_command_error(shown.error()));

    lb::LbData removed;
    if (auto evicted = lb::evict_removed_udp_members(*ops, config, removed); !evicted) {
        finish(false, pf::display_pf_error(evicted.error()));
    }
    finish(true, {}, *shown);
}
