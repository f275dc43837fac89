// The daemon's memory while it reads one large deploy request: a body of about 4 MiB of each kind
// (pf policy rules, NAT rules, static routes, HA, load balancer, DNS, DHCP, WAF) delivered to the
// daemon's own delivery handler on its runtime. Every list is read whole and the request is then
// refused: its last element does not read ("Invalid ... params"), or, in the routes row of the
// running daemon's memory case, every route fails validation; one policy is deployed whole (pfctl
// agreeing to everything, its files in a scratch directory). Reported per body: the peak over
// the footprint before the delivery (VmHWM, reset before it; the body's own copy counts, as it
// does in the daemon) in multiples of the body, and what stays after the reply. Then requests of
// other shapes: a key written 100,000 to 3,000,000 times (in the params, in the envelope, inside
// one record; the last one valid, so the deploy goes through), and an 8 MiB NAT list of small
// rules that fail validation, at level info and at level debug (where the body is also shown).
// Goal: peak within about 6 × the body (a refused list of small records within 8 ×), and back to
// the footprint before once the reply has left.

#include <malloc.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "process_memory.hpp"
#include "../tests/support/fake_channel.hpp"
#include "../tests/support/fake_packet_logger.hpp"
#include "../tests/support/temp_dir.hpp"
#include "amqp/dispatch.hpp"
#include "amqp/reply_budget.hpp"
#include "amqp/state.hpp"
#include "pf/paths.hpp"
#include "pf/pfctl.hpp"
#include "utils/async/runtime.hpp"
#include "utils/log.hpp"

namespace {

using namespace zelkor;

constexpr const char* kCorr = "4f0c8a7e-2b1d-4c55-9e0a-0123456789ab";
constexpr std::size_t kBodyBytes = 4u << 20;

using zelkor::bench::reset_peak;
using zelkor::bench::status_kib;

// `head`, then elements made by `element(i)` joined by commas until the text passes kBodyBytes,
// then `last` (the element that does not read) and `tail`.
std::string list_params(std::string_view head, const std::function<std::string(int)>& element, std::string_view last,
                        std::string_view tail) {
    std::string out(head);
    for (int i = 0; out.size() < kBodyBytes; ++i) {
        out += element(i);
        out += ',';
    }
    out += last;
    out += tail;
    return out;
}

std::string policy_params() {
    return list_params(
        R"({"incarnation":2,"default_policy":"block","rules":[)",
        [](int i) {
            return fmt::format(
                R"({{"name":"r{}","action":"pass","direction":"in","source":"10.{}.{}.0/24","destination":"any",)"
                R"("service":{{"proto":"tcp","dst_ports":["443"]}}}})",
                i, i / 250 % 250, i % 250);
        },
        R"({"action":5})", "]}");
}

std::string nat_params() {
    return list_params(
        R"({"incarnation":2,"rules":[)",
        [](int i) {
            return fmt::format(
                R"({{"action":"SNAT","iface":"vtnet0","from":"10.{}.{}.0/24","to":"any","translated":"203.0.113.1"}})",
                i / 250 % 250, i % 250);
        },
        R"({"action":5})", "]}");
}

std::string routes_params() {
    return list_params(R"({"incarnation":2,"routes":[)",
                       [](int i) {
                           return fmt::format(R"({{"network":"10.{}.{}.0/24","gateway":"10.0.0.254"}})", i / 250 % 250,
                                              i % 250);
                       },
                       R"({"network":5})", "]}");
}

// The routes of the running daemon's memory case: every one fails validation.
std::string refused_routes_params() {
    return list_params(R"({"incarnation":2,"routes":[)",
                       [](int) { return std::string(R"({"network":"10.0.0.1/8","gateway":"10.0.0.254"})"); },
                       R"({"network":"10.0.0.1/8","gateway":"10.0.0.254"})", "]}");
}

std::string ha_params() {
    std::string carp;
    for (int v = 1; v <= 200; ++v) {
        carp += fmt::format(
            R"({}{{"vhid":{},"iface":"vtnet1","vip":"192.0.2.{}/24","pass":"secret{}","advskew":0,"advbase":1}})",
            v == 1 ? "" : ",", v, v, v);
    }
    return list_params(
        fmt::format(R"({{"incarnation":2,"pfsync":{{"syncdev":"vtnet2"}},"carp":[{}],"uplink_track":[)", carp),
        [](int i) { return fmt::format(R"("vtnet{}")", i); }, "5", "]}");
}

std::string lb_params() {
    std::string pools = R"({"incarnation":2,"pools":[)";
    for (int p = 0; pools.size() < kBodyBytes / 2; ++p) {
        pools += fmt::format(R"({{"id":"p{}","algorithm":"ROUND_ROBIN","members":[)", p);
        for (int m = 0; m < 100; ++m) {
            pools += fmt::format(R"({}{{"ip":"10.{}.{}.{}","port":8080}})", m == 0 ? "" : ",", p / 250 % 250, p % 250,
                                 m + 1);
        }
        pools += "]},";
    }
    pools.back() = ']';
    pools += R"(,"virtual_servers":[)";
    return list_params(
        pools,
        [](int i) {
            return fmt::format(R"({{"id":"vs{}","ip_address":"192.0.{}.{}","ports":["80","443"],"pool":"p{}"}})", i,
                               i / 250 % 250, i % 250, i % 10);
        },
        R"({"id":"vs","ip_address":"192.0.2.1","ports":["80"],"pool":5})", "]}");
}

std::string dns_params() {
    return list_params(
        R"({"incarnation":2,"default_upstream":["192.0.2.53"],"zones":[)",
        [](int i) { return fmt::format(R"({{"zone":"z{}.example.org","upstream":["192.0.2.1","192.0.2.2"]}})", i); },
        R"({"zone":5})", "]}");
}

std::string dhcp_params() {
    return list_params(
        R"({"incarnation":2,"scopes":[)",
        [](int i) {
            std::string bindings;
            for (int b = 0; b < 20; ++b) {
                bindings += fmt::format(R"({}{{"mac":"02:00:00:{:02x}:{:02x}:{:02x}","ip":"10.{}.{}.{}"}})",
                                        b == 0 ? "" : ",", i / 256 % 256, i % 256, b, i / 250 % 250, i % 250, b + 10);
            }
            return fmt::format(
                R"({{"iface":"vlan{}","range_start":"10.{}.{}.10","range_end":"10.{}.{}.250","dns":["192.0.2.53"],"static":[{}]}})",
                i, i / 250 % 250, i % 250, i / 250 % 250, i % 250, bindings);
        },
        R"({"iface":5})", "]}");
}

std::string waf_params() {
    return list_params(
        R"({"incarnation":2,"mode":"block","sites":[)",
        [](int i) {
            return fmt::format(
                R"({{"iface":"vtnet1","listen":{{"addr":"192.0.{}.{}","port":443}},"backend":{{"addr":"10.0.{}.{}","port":8080}}}})",
                i / 250 % 250, i % 250, i / 250 % 250, i % 250);
        },
        R"({"iface":5})", "]}");
}

// A valid policy: the deploy goes through with pfctl answering yes to everything.
std::string valid_policy_params() {
    return list_params(
        R"({"incarnation":2,"default_policy":"block","rules":[)",
        [](int i) {
            return fmt::format(
                R"({{"name":"r{}","action":"pass","direction":"in","source":"10.{}.{}.0/24","destination":"any",)"
                R"("service":{{"proto":"tcp","dst_ports":["443"]}}}})",
                i, i / 250 % 250, i % 250);
        },
        R"({"name":"last","action":"pass","direction":"in","source":"any","destination":"any"})", "]}");
}

class AgreeingPfctl final : public pf::PfctlOps {
public:
    pf::PfStatus check_rules(const std::string&) override { return {}; }
    pf::PfStatus load_rules(const std::string&) override { return {}; }
    pf::PfStatus check_anchor(const std::string&, const std::string&) override { return {}; }
    pf::PfStatus load_anchor(const std::string&, const std::string&) override { return {}; }
    pf::PfStatus replace_table(const std::string&, const std::string&, const std::string&) override { return {}; }
    pf::PfStatus kill_table(const std::string&, const std::string&) override { return {}; }
    tl::expected<std::string, pf::PfError> dump_states() override { return std::string(); }
    pf::PfStatus kill_states_by_id(const std::vector<std::string>&) override { return {}; }
    pf::PfStatus kill_src_nodes(const boost::asio::ip::address&) override { return {}; }
};

// pf's files in a scratch directory.
amqp::DaemonServices pf_services(const testing::TempDir& dir) {
    amqp::DaemonServices services;
    services.pfctl_ops = std::make_shared<AgreeingPfctl>();
    pf::PfPaths& p = services.pf_paths;
    p = pf::default_pf_paths();
    for (std::string* path : {&p.system_conf_tmp, &p.user_tmp_prefix, &p.tmp_prefix, &p.system_lkg, &p.user_lkg,
                              &p.policy_lkg_prefix, &p.nat_tmp_prefix, &p.nat_lkg, &p.fip_tmp_prefix, &p.fip_lkg,
                              &p.default_lkg, &p.tcp_strict_lkg, &p.pass_all_conf}) {
        *path = dir.file(std::filesystem::path(*path).filename().string());
    }
    return services;
}

// The broker's side: the reply is kept for a look at its start.
class KeepingChannel final : public testing::RecordingChannel {
public:
    amqp::asio::awaitable<Result<amqp::Confirmation>> basic_publish(std::string, std::string, amqp::PublishOptions,
                                                                    std::string body, amqp::Properties) override {
        reply = body.substr(0, 200);
        co_return amqp::Confirmation::NotRequested;
    }
    std::string reply;
};

std::string request_body(std::string_view method, const std::string& params) {
    return fmt::format(R"({{"jsonrpc":"2.0","id":"{}","method":"{}","params":{}}})", kCorr, method, params);
}

// How a row is run: whether the request is applied (pf answering yes), and the log level.
struct Setting {
    bool applied = false;
    log::Level level = log::Level::Error;
};

void run_body(benchmark::State& bench, const std::string& body, Setting setting) {
    const bool applied = setting.applied;
    log::set_threshold(setting.level);
    utils::Runtime rt{1};
    testing::TempDir dir;
    auto state = amqp::new_daemon_state(std::make_shared<testing::FakePacketLogger>(),
                                        applied ? pf_services(dir) : amqp::DaemonServices{}, true);
    state->mark_bootstrapped();
    amqp::set_max_reply_bytes(64u << 20);
    std::uint64_t before = 0;
    std::uint64_t peak = 0;
    std::uint64_t after = 0;
    std::string reply;
    for (auto _ : bench) {
        malloc_trim(0);
        before = status_kib("VmRSS");
        reset_peak();
        amqp::Delivery d;
        d.body = body;  // the daemon's own copy of the body
        d.properties = amqp::Properties::with_correlation_id(kCorr);
        auto channel = std::make_shared<KeepingChannel>();
        amqp::AmqpSession session;
        session.channel = channel;
        std::promise<void> done;
        boost::asio::co_spawn(boost::asio::make_strand(rt.context()),
                              amqp::handle_delivery(std::move(d), session, state),
                              [&](std::exception_ptr) { done.set_value(); });
        done.get_future().wait();
        peak = status_kib("VmHWM");
        after = status_kib("VmRSS");
        reply = channel->reply;
    }
    const double body_kib = static_cast<double>(body.size()) / 1024;
    bench.counters["body_KiB"] = body_kib;
    bench.counters["peak_over_before_KiB"] = static_cast<double>(peak - before);
    bench.counters["peak_per_body"] = static_cast<double>(peak - before) / body_kib;
    bench.counters["after_over_before_KiB"] = static_cast<double>(after) - static_cast<double>(before);
    bench.counters["refused"] = reply.find(R"("error")") != std::string::npos ? 1 : 0;
    if (applied && bench.counters["refused"] != 0) bench.SkipWithError(reply.c_str());
    bench.SetLabel(reply.substr(reply.find("message"), 90));
    log::set_threshold(log::Level::Error);
}

void run(benchmark::State& bench, std::string_view method, const std::string& params, bool applied = false) {
    run_body(bench, request_body(method, params), Setting{.applied = applied});
}

// ---- repeated keys: a parsed value keeps the last of them, and so does the reader in place ----

constexpr const char* kValidNatRule =
    R"({"action":"SNAT","iface":"vtnet0","from":"10.0.0.0/24","to":"any","translated":"203.0.113.1"})";

// NAT params whose key "rules" is written `repeats` times, the last time with a valid list.
std::string repeated_rules_params(std::int64_t repeats) {
    std::string out = R"({"incarnation":2,)";
    for (std::int64_t i = 1; i < repeats; ++i) out += R"("rules":0,)";
    return out + R"("rules":[)" + kValidNatRule + "]}";
}

// A valid NAT request whose envelope writes "id" `repeats` times, the correlation id last.
std::string repeated_id_body(std::int64_t repeats) {
    std::string out = R"({"jsonrpc":"2.0",)";
    for (std::int64_t i = 1; i < repeats; ++i) out += R"("id":0,)";
    return out + fmt::format(R"("id":"{}","method":"edge-deploy-nat","params":{{"incarnation":2,"rules":[{}]}}}})",
                             kCorr, kValidNatRule);
}

// NAT params of one rule whose key "iface" is written `repeats` times.
std::string repeated_field_params(std::int64_t repeats) {
    std::string out = R"({"incarnation":2,"rules":[{"action":"SNAT",)";
    for (std::int64_t i = 1; i < repeats; ++i) out += R"("iface":"x",)";
    return out + R"("iface":"vtnet0","from":"10.0.0.0/24","to":"any","translated":"203.0.113.1"}]})";
}

// ---- a refused list of many small records, as the debug log shows it and at info ----

// 8 MiB of NAT rules that read but fail validation, about 70 bytes each.
std::string bad_nat_params() {
    std::string out = R"({"incarnation":2,"rules":[)";
    for (int i = 0; out.size() < (8u << 20) - 100; ++i) {
        out += fmt::format(R"({{"action":"SNAT","iface":"vtnet0","from":"10.{}.{}.0/33","to":"any"}},)", i / 250 % 250,
                           i % 250);
    }
    out.back() = ']';
    return out + "}";
}

void BM_Policy(benchmark::State& s) { run(s, "edge-deploy-policy", policy_params()); }
void BM_PolicyApplied(benchmark::State& s) { run(s, "edge-deploy-policy", valid_policy_params(), true); }
void BM_Nat(benchmark::State& s) { run(s, "edge-deploy-nat", nat_params()); }
void BM_Routes(benchmark::State& s) { run(s, "edge-deploy-static-routes", routes_params()); }
void BM_RoutesRefused(benchmark::State& s) { run(s, "edge-deploy-static-routes", refused_routes_params()); }
void BM_Ha(benchmark::State& s) { run(s, "edge-deploy-ha", ha_params()); }
void BM_Lb(benchmark::State& s) { run(s, "edge-deploy-lb", lb_params()); }
void BM_Dns(benchmark::State& s) { run(s, "edge-deploy-dns", dns_params()); }
void BM_Dhcp(benchmark::State& s) { run(s, "edge-deploy-dhcp", dhcp_params()); }
void BM_Waf(benchmark::State& s) { run(s, "edge-deploy-waf", waf_params()); }

void BM_RepeatedParamsKey(benchmark::State& s) {
    run_body(s, request_body("edge-deploy-nat", repeated_rules_params(s.range(0))), Setting{.applied = true});
}
void BM_RepeatedEnvelopeKey(benchmark::State& s) {
    run_body(s, repeated_id_body(s.range(0)), Setting{.applied = true});
}
void BM_RepeatedRecordKey(benchmark::State& s) {
    run_body(s, request_body("edge-deploy-nat", repeated_field_params(s.range(0))), Setting{.applied = true});
}
void BM_RefusedNatInfo(benchmark::State& s) {
    run_body(s, request_body("edge-deploy-nat", bad_nat_params()), Setting{.level = log::Level::Info});
}
void BM_RefusedNatDebug(benchmark::State& s) {
    run_body(s, request_body("edge-deploy-nat", bad_nat_params()), Setting{.level = log::Level::Debug});
}

BENCHMARK(BM_Policy)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_PolicyApplied)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Nat)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Routes)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RoutesRefused)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Ha)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Lb)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Dns)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Dhcp)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Waf)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RepeatedParamsKey)->Unit(benchmark::kMillisecond)->Iterations(1)->Arg(100'000)->Arg(1'000'000)
    ->Arg(3'000'000);
BENCHMARK(BM_RepeatedEnvelopeKey)->Unit(benchmark::kMillisecond)->Iterations(1)->Arg(100'000)->Arg(1'000'000)
    ->Arg(3'000'000);
BENCHMARK(BM_RepeatedRecordKey)->Unit(benchmark::kMillisecond)->Iterations(1)->Arg(100'000)->Arg(1'000'000)
    ->Arg(3'000'000);
BENCHMARK(BM_RefusedNatInfo)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RefusedNatDebug)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
