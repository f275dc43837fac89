// The counter listings at their bounds, read by the daemon's own query handlers (the delivery
// handler of the daemon state, its stats source the real one) over the stand-in host's programs,
// run directly outside any host: "edge-get-stats" over `netstat -biW -f link` printing 65,536
// interfaces in 16 MiB (utils::kInterfaceListingMax), every line 256 bytes with every counter at
// 20 digits; "edge-get-fw-stats" and "edge-get-nat-stats" over `pfctl -s rules -v` and
// `pfctl -sn -v` listing 100,000 labelled rules each (29 and 24 MB).
// Beside them, the floor: the interface listing read whole through the runner and held.
// Each row: the peak over the footprint before a run (VmHWM, reset before each), in MiB and as a
// multiple of the output's size, and the reply's size. Goal: the query's peak within the output's
// size (for the rule listings, whose reply is made of the rules' own texts, within the output's
// size and the reply's).

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "../tests/support/build_paths.hpp"
#include "../tests/support/fake_channel.hpp"
#include "../tests/support/fake_packet_logger.hpp"
#include "../tests/support/temp_dir.hpp"
#include "amqp/dispatch.hpp"
#include "amqp/reply_budget.hpp"
#include "amqp/state.hpp"
#include "json/stream.hpp"
#include "netstat/interfaces.hpp"
#include "pf/stats_source.hpp"
#include "process_memory.hpp"
#include "utils/async/runtime.hpp"
#include "utils/command_runner.hpp"
#include "utils/log.hpp"

namespace {

using namespace zelkor;

const std::string kStandin = std::string(ZELKOR_HOST_DIR) + "/standin.py";
constexpr const char* kCorr = "4f0c8a7e-2b1d-4c55-9e0a-0123456789ab";

// netstat's table of `lines` - 1 interfaces, each line (the header's too) `width` bytes with its
// line feed: names as FreeBSD's -W prints them (16 wide), every counter at 20 digits, the
// Network column padded to the width.
std::string interface_listing(std::size_t lines, std::size_t width) {
    std::string out;
    out.reserve(lines * width);
    const auto padded = [width](std::string line) {
        line.resize(width - 1, ' ');
        return line + "\n";
    };
    out += padded("Name               Mtu Network       Address                             Ipkts Ierrs"
                  "                Idrop               Ibytes                Opkts Oerrs               Obytes  Coll");
    for (std::size_t i = 1; i < lines; ++i) {
        const std::uint64_t base = 18446744073709000000ull + i;
        const std::string head = fmt::format("vlan{:<12}  1500 ", i);
        const std::string tail = fmt::format(" 02:00:00:{:02x}:{:02x}:{:02x} {:>20} {:>5} {:>20} {:>20} {:>20} {:>5} {:>20} {:>5}",
                                             (i >> 16) & 0xff, (i >> 8) & 0xff, i & 0xff, base, 0, base % 1000,
                                             base - 7, base - 11, 0, base - 13, 0);
        std::string network = fmt::format("<Link#{}>", i);
        network.resize(width - 1 - head.size() - tail.size(), ' ');
        out += head + network + tail + "\n";
    }
    return out;
}

// pf's main rule set of `rules` labelled rules (about 150 bytes each; listed with their two
// counter lines, about 290 bytes).
std::string labelled_rules(std::size_t rules) {
    std::string out;
    for (std::size_t i = 0; i < rules; ++i) {
        out += fmt::format("pass in quick on vtnet0 inet proto tcp from 10.{}.{}.{} to any port = 443 flags S/SA "
                           "keep state label \"policy-rule-{:06}-allow-https-from-branch-office\"\n",
                           (i >> 16) & 0xff, (i >> 8) & 0xff, i & 0xff, i);
    }
    return out;
}

// pf's main rule set of `rules` labelled NAT rules (listed with their two counter lines, about
// 250 bytes).
std::string labelled_nat_rules(std::size_t rules) {
    std::string out;
    for (std::size_t i = 0; i < rules; ++i) {
        out += fmt::format("nat on vtnet0 inet from 10.{}.{}.{} to any -> 203.0.113.{} port 1024:65535 "
                           "label \"nat-rule-{:06}-branch-office\"\n",
                           (i >> 16) & 0xff, (i >> 8) & 0xff, i & 0xff, i % 250, i);
    }
    return out;
}

// The stand-in host's state: its netstat prints `interfaces`, its pf holds `main_rules`.
class StandinHost {
public:
    StandinHost(const std::string& interfaces, const std::string& main_rules) {
        std::ofstream(dir_.file("netstat-link.txt"), std::ios::binary) << interfaces;
        std::filesystem::create_directories(dir_.file("pf/anchors"));
        std::ofstream(dir_.file("pf/main.conf"), std::ios::binary) << main_rules;
    }

    // The stand-in's programs in place of the host's, with the command's time-out and bound.
    utils::CommandRunner runner() const {
        const auto as_standin = [state = dir_.path()](const utils::CommandSpec& spec) {
            utils::CommandSpec standin = spec;
            standin.environment = std::vector<std::string>{"ZELKOR_HOST_STATE=" + state, "PATH=/usr/bin:/bin"};
            standin.program = "/usr/bin/python3";
            standin.args.insert(standin.args.begin(),
                                {kStandin, std::filesystem::path(spec.program).filename().string()});
            return standin;
        };
        utils::CommandRunner r;
        r.run = [as_standin](const utils::CommandSpec& spec) { return utils::run_command(as_standin(spec)); };
        r.run_output = [as_standin](const utils::CommandSpec& spec) {
            return utils::run_command_output(as_standin(spec));
        };
        return r;
    }

private:
    testing::TempDir dir_;
};

// The broker's side: a publication is measured and let go.
class MeasuringChannel final : public testing::RecordingChannel {
public:
    amqp::asio::awaitable<Result<amqp::Confirmation>> basic_publish(std::string, std::string, amqp::PublishOptions,
                                                                  std::string body, amqp::Properties) override {
        bytes = body.size();
        failed = body.find(R"("error":)") != std::string::npos;
        co_return amqp::Confirmation::NotRequested;
    }
    // As the daemon's channel does: the shared text is written where it stands, never joined. An
    // error reply is all head.
    amqp::asio::awaitable<Result<amqp::Confirmation>> basic_publish_parts(std::string, std::string,
                                                                        amqp::PublishOptions, amqp::BodyParts body,
                                                                        amqp::Properties) override {
        bytes = body.size();
        failed = body.head.find(R"("error":)") != std::string::npos;
        co_return amqp::Confirmation::NotRequested;
    }
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<bool> failed{false};
};

struct Daemon {
    utils::Runtime rt{1};
    std::shared_ptr<amqp::DaemonState> state;

    explicit Daemon(const StandinHost& host) {
        amqp::DaemonServices services;
        services.stats_source = std::make_shared<pf::PfctlStatsSource>(host.runner());
        state = amqp::new_daemon_state(std::make_shared<testing::FakePacketLogger>(), std::move(services), true);
        state->mark_bootstrapped();
    }

    // One query answered; its reply's size, or 0 when it failed.
    std::uint64_t query(std::string_view method) {
        auto channel = std::make_shared<MeasuringChannel>();
        amqp::AmqpSession session;
        session.channel = channel;
        amqp::Delivery d;
        d.body = fmt::format(R"({{"jsonrpc":"2.0","id":"{}","method":"{}"}})", kCorr, method);
        d.properties = amqp::Properties::with_correlation_id(kCorr);
        std::promise<void> done;
        boost::asio::co_spawn(boost::asio::make_strand(rt.context()), amqp::handle_delivery(std::move(d), session, state),
                              [&](std::exception_ptr) { done.set_value(); });
        done.get_future().wait();
        return channel->failed ? 0 : channel->bytes.load();
    }
};

// The peak of one run over the footprint before it, the allocator's arenas trimmed first: what an
// earlier run let go is not counted as this one's footprint.
struct Peak : bench::PeakOverBefore {
    void begin() {
        malloc_trim(0);
        PeakOverBefore::begin();
    }
    void report(benchmark::State& state, std::size_t output) const { PeakOverBefore::report(state, "output", output); }
};

const std::string& interfaces_at_the_bound() {
    static const std::string listing = interface_listing(utils::kInterfaceListingMax / 256, 256);
    return listing;
}

void BM_InterfaceCountersAtTheBound(benchmark::State& state) {
    amqp::bound_allocator_memory();  // as the daemon does at its start
    log::set_threshold(log::Level::Error);
    amqp::set_max_reply_bytes(1u << 30);
    const StandinHost host(interfaces_at_the_bound(), "");
    Daemon daemon(host);
    std::uint64_t reply = daemon.query("edge-get-stats");  // also what the next query reserves
    if (reply == 0) return state.SkipWithError("edge-get-stats failed");
    Peak peak;
    for (auto _ : state) {
        peak.begin();
        reply = daemon.query("edge-get-stats");
        peak.end();
        if (reply == 0) return state.SkipWithError("edge-get-stats failed");
    }
    peak.report(state, interfaces_at_the_bound().size());
    state.counters["reply_MiB"] = static_cast<double>(reply) / (1 << 20);
}
BENCHMARK(BM_InterfaceCountersAtTheBound)->MinTime(3.0)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same read and the reply's text alone, without the delivery around them: what the listing
// costs, apart from the reply's way out.
void BM_InterfaceTableAndItsText(benchmark::State& state) {
    amqp::bound_allocator_memory();
    const StandinHost host(interfaces_at_the_bound(), "");
    pf::PfctlStatsSource source(host.runner());
    Peak peak;
    std::size_t written = 0;
    for (auto _ : state) {
        peak.begin();
        {
            netstat::InterfaceTableReader reader;
            auto listed = source.read_interfaces(reader.sink());
            if (!listed) return state.SkipWithError(utils::display_command_error(listed.error()).c_str());
            reader.finish();
            const auto table = std::move(reader).table();
            std::string text;
            json::StreamWriter w(text);
            w.reserve(table.reply_bytes());
            netstat::write_interface_counters(w, table);
            written = text.size();
        }
        peak.end();
    }
    peak.report(state, interfaces_at_the_bound().size());
    state.counters["reply_MiB"] = static_cast<double>(written) / (1 << 20);
}
BENCHMARK(BM_InterfaceTableAndItsText)->MinTime(3.0)->UseRealTime()->Unit(benchmark::kMillisecond);

constexpr std::size_t kLabelledRules = 100'000;

// A counter query over a main rule set of 100,000 labelled rules (the anchors empty).
void counters_of_labelled_rules(benchmark::State& state, const char* method, const std::string& rules, bool nat) {
    amqp::bound_allocator_memory();
    log::set_threshold(log::Level::Error);
    amqp::set_max_reply_bytes(1u << 30);
    const StandinHost host("", rules);
    pf::PfctlStatsSource source(host.runner());
    const auto listed = nat ? source.show_nat_rules() : source.show_filter_rules();
    if (!listed) return state.SkipWithError(utils::display_command_error(listed.error()).c_str());
    const std::size_t output = listed->size();
    Daemon daemon(host);
    std::uint64_t reply = daemon.query(method);  // also what the next query reserves
    if (reply == 0) return state.SkipWithError("the query failed");
    Peak peak;
    for (auto _ : state) {
        peak.begin();
        reply = daemon.query(method);
        peak.end();
        if (reply == 0) return state.SkipWithError("the query failed");
    }
    peak.report(state, output);
    state.counters["reply_MiB"] = static_cast<double>(reply) / (1 << 20);
}

void BM_FwCountersOfLabelledRules(benchmark::State& state) {
    counters_of_labelled_rules(state, "edge-get-fw-stats", labelled_rules(kLabelledRules), false);
}
BENCHMARK(BM_FwCountersOfLabelledRules)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_NatCountersOfLabelledRules(benchmark::State& state) {
    counters_of_labelled_rules(state, "edge-get-nat-stats", labelled_nat_rules(kLabelledRules), true);
}
BENCHMARK(BM_NatCountersOfLabelledRules)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

// The floor: the listing read whole and held, as the query read it before.
void BM_InterfaceListingReadWhole(benchmark::State& state) {
    amqp::bound_allocator_memory();
    const StandinHost host(interfaces_at_the_bound(), "");
    pf::PfctlStatsSource source(host.runner());
    Peak peak;
    for (auto _ : state) {
        peak.begin();
        auto text = source.show_interfaces();
        peak.end();
        if (!text) return state.SkipWithError(utils::display_command_error(text.error()).c_str());
        if (text->size() != interfaces_at_the_bound().size()) return state.SkipWithError("the listing was cut");
    }
    peak.report(state, interfaces_at_the_bound().size());
}
BENCHMARK(BM_InterfaceListingReadWhole)->MinTime(3.0)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
