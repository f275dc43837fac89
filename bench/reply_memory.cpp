// The daemon's memory while large query replies are in flight: every kind of large reply, each
// delivery carried by the daemon's own delivery handler on its runtime, the replies published to
// a channel that counts them and lets them go, as the broker takes them. The inputs:
// "edge-get-lb-status" and "edge-get-lb-stats" over a load balancer of 10,000 members (100 UDP
// pools of 100, every table listing with counters); "edge-get-dhcp-leases" over a lease file of
// 20,000 leases; "edge-get-fw-stats" and "edge-get-nat-stats" over rule sets of 10,000 rules each;
// "edge-get-stats" over 10,000 interfaces; "edge-get-pfloggs" over 3,000 logged packets of 300
// bytes. Reported beside the replies' total size: the idle footprint before the storm, the peak
// during it (VmHWM, reset before each storm), and the footprint after it, once the replies are gone.
// Goal: peak under the idle footprint plus twice the replies' total size.
//
// Beside the storms, one "edge-get-dhcp-leases" over a lease file of 20 MB (96,678 leases of one
// block each, as dhcpd writes them), served, served with the log at level debug (the reply's debug
// line built, its output let go), and refused with max_reply_bytes at 1 MiB; and one over a file of
// a million leases, refused. Goal: the daemon grows by at most three times the reply plus 16 MiB
// served, at any level, and by 32 MiB refused, whatever the file.
//
// And the storms at 16 queries in flight (the floor) and at 256 (the most the daemon runs at once),
// in turn in each iteration. Goal: the peak at 256 within a fixed margin of the peak at 16.

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "lease_file.hpp"
#include "process_memory.hpp"
#include "../tests/support/fake_channel.hpp"
#include "../tests/support/fake_packet_logger.hpp"
#include "../tests/support/temp_dir.hpp"
#include "amqp/dispatch.hpp"
#include "amqp/reply_budget.hpp"
#include "amqp/state.hpp"
#include "lb/udp.hpp"
#include "pflogger/db.hpp"
#include "pflogger/record.hpp"
#include "utils/async/runtime.hpp"
#include "utils/log.hpp"

namespace {

using namespace zelkor;

constexpr int kPools = 100;
constexpr int kMembersPerPool = 100;
constexpr int kInFlight = 32;
constexpr int kLeases = 20000;
constexpr int kRules = 10000;
constexpr int kInterfaces = 10000;
constexpr int kPackets = 3000;
constexpr int kLargeFileLeases = 96678;
constexpr const char* kCorr = "4f0c8a7e-2b1d-4c55-9e0a-0123456789ab";

lb::IpAddress member_ip(int pool, int member) {
    return lb::IpAddress::v4_from({10, static_cast<std::uint8_t>(pool / 250), static_cast<std::uint8_t>(pool % 250),
                                   static_cast<std::uint8_t>(member + 1)});
}

lb::LbData configuration() {
    lb::LbData data;
    for (int p = 0; p < kPools; ++p) {
        lb::Pool pool;
        pool.id = fmt::format("pool-{}", p);
        for (int m = 0; m < kMembersPerPool; ++m) {
            lb::Member member;
            member.ip = member_ip(p, m);
            member.port = 8053;
            pool.members.push_back(member);
        }
        lb::VirtualServer vs;
        vs.id = fmt::format("vs-{}", p);
        vs.ip_address = lb::IpAddress::v4_from({192, 0, 2, static_cast<std::uint8_t>(p + 1)});
        vs.ports = {"53"};
        vs.profile.type = lb::ProfileType::FastUdp;
        vs.pool = pool.id;
        data.virtual_servers.push_back(std::move(vs));
        data.pools.push_back(std::move(pool));
    }
    return data;
}

// `pfctl -a lb -t T -T show -vv` of every member of the pool, every counter line filled.
class TableListings final : public pf::StatsSource {
public:
    explicit TableListings(int rules = kRules) {
        for (int p = 0; p < kPools; ++p) {
            std::string text;
            for (int m = 0; m < kMembersPerPool; ++m) {
                text += fmt::format(
                    "   {}\n\tCleared:     Thu Dec 10 11:12:13 2026\n"
                    "\tIn/Block:    [ Packets: 0                  Bytes: 0                  ]\n"
                    "\tIn/Pass:     [ Packets: {:<18} Bytes: {:<18} ]\n"
                    "\tOut/Block:   [ Packets: 0                  Bytes: 0                  ]\n"
                    "\tOut/Pass:    [ Packets: {:<18} Bytes: {:<18} ]\n",
                    member_ip(p, m).to_string(), 1000 + m, 123456 + m, 2000 + m, 654321 + m);
            }
            listings_[lb::udp_table_name(fmt::format("pool-{}", p))] = std::move(text);
        }
        // `pfctl -vsr` and `pfctl -vsn` of the main rule set.
        for (int r = 0; r < rules; ++r) {
            filter_rules_ += fmt::format(
                "pass in quick on vtnet1 inet proto tcp from 10.{}.{}.0/24 to any port = {} flags S/SA keep state\n"
                "  [ Evaluations: {}  Packets: {}  Bytes: {}  States: 0  ]\n"
                "  [ Inserted: uid 0 pid 1234 State Creations: 0  ]\n",
                r / 62500, r / 250 % 250, 1024 + r % 60000, 100000 + r, 5000 + r, 6000000 + r);
            nat_rules_ += fmt::format(
                "nat on vtnet0 inet from 10.{}.{}.0/24 to any -> 203.0.113.{} port 1024:65535\n"
                "  [ Evaluations: {}  Packets: {}  Bytes: {}  States: {}  ]\n",
                r / 62500, r / 250 % 250, r % 250, 100000 + r, 5000 + r, 6000000 + r, r % 100);
        }
        // `netstat -bi -f link`.
        interfaces_ = "Name    Mtu Network       Address              Ipkts Ierrs Idrop     Ibytes    Opkts Oerrs     Obytes  Coll\n";
        for (int i = 0; i < kInterfaces; ++i) {
            interfaces_ += fmt::format("vlan{}  1500 <Link#{}>     02:00:00:00:{:02x}:{:02x} {} 0 {} {} {} 0 {} 0\n", i, i + 3,
                                       i / 256, i % 256, 1000000 + i, i % 7, 900000000 + i, 2000000 + i, 800000000 + i);
        }
    }
    pf::StatsText show_nat_rules() override {
        ++nat_reads;
        return nat_rules_;
    }
    pf::StatsText show_anchor_nat_rules(const std::string&) override { return ""; }
    pf::StatsText show_filter_rules() override {
        ++filter_reads;
        return filter_rules_;
    }
    pf::StatsText show_anchor_filter_rules(const std::string&) override { return ""; }
    pf::StatsText show_interfaces() override { return interfaces_; }
    pf::StatsText show_table(const std::string&, const std::string& table) override {
        const auto it = listings_.find(table);
        return it == listings_.end() ? std::string() : it->second;
    }

    // The reads of the main rule sets: one per read that the counter queries of one kind share.
    std::atomic<int> filter_reads{0};
    std::atomic<int> nat_reads{0};

private:
    std::map<std::string, std::string> listings_;
    std::string filter_rules_;
    std::string nat_rules_;
    std::string interfaces_;
};

// dhcpd's lease file of the mixed queries.
void write_lease_file(const std::string& path) { bench::write_lease_file(path, kLeases); }

// A lease file of `leases` leases (about 20 MB by default): each lease once, with the statements
// dhcpd writes for an active one.
template <int leases = kLargeFileLeases>
void write_large_lease_file(const std::string& path) {
    std::ofstream out(path);
    out << "# The format of this file is documented in the dhcpd.leases(5) manual page.\n"
           "# This lease file was written by isc-dhcp-4.4.3\n\nauthoring-byte-order little-endian;\n\n";
    for (int i = 0; i < leases; ++i) {
        out << fmt::format(
            "lease 10.{}.{}.{} {{\n  starts 4 2026/12/10 08:{:02}:02;\n  ends 4 2026/12/10 20:{:02}:02;\n"
            "  cltt 4 2026/12/10 08:{:02}:02;\n  binding state active;\n  next binding state free;\n"
            "  hardware ethernet 02:00:{:02x}:{:02x}:{:02x}:01;\n  uid \"\\001\\002\\000{:03o}\";\n}}\n",
            i / 62500, i / 250 % 250, i % 250 + 1, i % 60, i % 60, i % 60, i / 65536, i / 256 % 256, i % 256, i % 256);
    }
}

void write_pflog_db(const std::string& path, int packets = kPackets) {
    auto db = pflogger::open_pflog_db(path);
    if (!db) throw std::runtime_error(db.error().message);
    std::vector<std::uint8_t> packet(300);
    db->exec("BEGIN");
    for (int i = 0; i < packets; ++i) {
        for (std::size_t b = 0; b < packet.size(); ++b) packet[b] = static_cast<std::uint8_t>(i + b);
        const auto record = pflogger::encode_packet_record(1765000000 + i, i, 300, 300, packet);
        if (!pflogger::insert_packet(*db, 1765000000 + i, record, 1, "pass")) throw std::runtime_error("insert");
    }
    db->exec("COMMIT");
}

class PacketLoggerOnFile final : public testing::FakePacketLogger {
public:
    explicit PacketLoggerOnFile(std::string file) : file_(std::move(file)) {}
    std::string db_file() const override { return file_; }

private:
    std::string file_;
};

using zelkor::bench::bytes_read;
using zelkor::bench::reset_peak;
using zelkor::bench::status_kib;

amqp::Delivery delivery(std::string_view method) {
    amqp::Delivery d;
    d.body = method == "edge-get-pfloggs"
                 ? fmt::format(R"({{"jsonrpc":"2.0","id":"{}","method":"{}","params":{{"limit":{},"ts_start":0,"ts_finish":0}}}})",
                               kCorr, method, kPackets)
                 : fmt::format(R"({{"jsonrpc":"2.0","id":"{}","method":"{}"}})", kCorr, method);
    d.properties = amqp::Properties::with_correlation_id(kCorr);
    return d;
}

// The broker's side: a publication is counted and let go.
class CountingChannel final : public testing::RecordingChannel {
public:
    amqp::asio::awaitable<Result<amqp::Confirmation>> basic_publish(std::string, std::string, amqp::PublishOptions,
                                                                  std::string body, amqp::Properties) override {
        bytes += body.size();
        ++count;
        if (body.find(R"("error":{"code":-1,)") != std::string::npos) ++refused;
        co_return amqp::Confirmation::NotRequested;
    }
    // As the daemon's channel does: the shared text is written where it stands, never joined. An
    // error reply is all head.
    amqp::asio::awaitable<Result<amqp::Confirmation>> basic_publish_parts(std::string, std::string,
                                                                        amqp::PublishOptions, amqp::BodyParts body,
                                                                        amqp::Properties) override {
        bytes += body.size();
        ++count;
        if (body.head.find(R"("error":{"code":-1,)") != std::string::npos) ++refused;
        co_return amqp::Confirmation::NotRequested;
    }
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<int> count{0};
    std::atomic<int> refused{0};
};

struct Daemon {
    utils::Runtime rt{1};
    testing::TempDir dir;
    std::shared_ptr<amqp::DaemonState> state;
    std::shared_ptr<TableListings> listings;

    explicit Daemon(void (*lease_file)(const std::string&) = write_lease_file, int rules = kRules,
                    int packets = kPackets) {
        amqp::DaemonServices services;
        listings = std::make_shared<TableListings>(rules);
        services.stats_source = listings;
        services.dhcp_settings.lease_file = dir.file("dhcpd.leases");
        services.dhcp_paths.program = "/bin/sh";  // stands for dhcpd, which only has to be there
        lease_file(services.dhcp_settings.lease_file);
        const std::string pflog_db = pflogger::pflog_db_file(dir.path());
        write_pflog_db(pflog_db, packets);
        state = amqp::new_daemon_state(std::make_shared<PacketLoggerOnFile>(pflog_db), std::move(services), true);
        state->mark_bootstrapped();
        auto held = state->deploy_lock.try_write();
        (**held).desired_lb = configuration();
    }

    int refused = 0;

    // Every delivery handled at once; gives the bytes published.
    std::uint64_t storm(const std::vector<std::string_view>& methods) {
        auto channel = std::make_shared<CountingChannel>();
        amqp::AmqpSession session;
        session.channel = channel;
        std::promise<void> all;
        std::atomic<int> left{static_cast<int>(methods.size())};
        for (const auto method : methods) {
            boost::asio::co_spawn(boost::asio::make_strand(rt.context()),
                                  amqp::handle_delivery(delivery(method), session, state),
                                  [&](std::exception_ptr) {
                                      if (--left == 0) all.set_value();
                                  });
        }
        all.get_future().wait();
        refused = channel->refused;
        return channel->bytes;
    }
};

void run(benchmark::State& bench, const std::vector<std::string_view>& methods, std::uint64_t reply_limit) {
    log::set_threshold(log::Level::Error);
    Daemon daemon;
    // One reply of each kind alone, for its size; then the idle footprint as a daemon would hold it.
    std::uint64_t total = 0;
    {
        amqp::set_max_reply_bytes(1u << 30);
        std::map<std::string_view, std::size_t> size_of;
        for (const auto method : methods) {
            if (!size_of.contains(method)) size_of[method] = daemon.storm({method});
            total += size_of[method];
        }
    }
    amqp::set_max_reply_bytes(reply_limit);
    malloc_trim(0);
    const std::uint64_t idle = status_kib("VmRSS");
    std::uint64_t peak = 0;
    std::uint64_t after = 0;
    std::uint64_t published = 0;
    for (auto _ : bench) {
        reset_peak();
        published = daemon.storm(methods);
        peak = std::max(peak, status_kib("VmHWM"));
    }
    after = status_kib("VmRSS");
    bench.counters["replies_total_KiB"] = static_cast<double>(total) / 1024;
    bench.counters["published_KiB"] = static_cast<double>(published) / 1024;
    bench.counters["refused"] = daemon.refused;
    bench.counters["idle_KiB"] = static_cast<double>(idle);
    bench.counters["peak_KiB"] = static_cast<double>(peak);
    bench.counters["after_KiB"] = static_cast<double>(after);
    bench.counters["peak_over_idle_per_total"] = static_cast<double>(peak - idle) * 1024 / static_cast<double>(total);
    bench.counters["goal_met"] = peak < idle + 2 * total / 1024 ? 1 : 0;
}

// One leases query over the 20 MB lease file: what the daemon grows by, beside the reply's size.
void run_large_leases(benchmark::State& bench, std::uint64_t reply_limit, log::Level level = log::Level::Error) {
    log::set_threshold(level);
    Daemon daemon(write_large_lease_file<>);
    std::uint64_t reply = 0;
    {
        amqp::set_max_reply_bytes(1u << 30);
        reply = daemon.storm({"edge-get-dhcp-leases"});  // also what the next query reserves
    }
    amqp::set_max_reply_bytes(reply_limit);
    malloc_trim(0);
    const std::uint64_t idle = status_kib("VmRSS");
    std::uint64_t peak = 0;
    std::uint64_t published = 0;
    for (auto _ : bench) {
        reset_peak();
        published = daemon.storm({"edge-get-dhcp-leases"});
        peak = std::max(peak, status_kib("VmHWM"));
    }
    const std::uint64_t after = status_kib("VmRSS");
    const double grown_bytes = static_cast<double>(peak - idle) * 1024;
    const double goal_bytes = reply_limit >= reply ? 3.0 * static_cast<double>(reply) + (16u << 20) : 32u << 20;
    bench.counters["lease_file_KiB"] = static_cast<double>(std::filesystem::file_size(daemon.dir.file("dhcpd.leases"))) / 1024;
    bench.counters["reply_KiB"] = static_cast<double>(reply) / 1024;
    bench.counters["published_KiB"] = static_cast<double>(published) / 1024;
    bench.counters["refused"] = daemon.refused;
    bench.counters["idle_KiB"] = static_cast<double>(idle);
    bench.counters["peak_KiB"] = static_cast<double>(peak);
    bench.counters["after_KiB"] = static_cast<double>(after);
    bench.counters["grown_per_reply"] = grown_bytes / static_cast<double>(reply);
    bench.counters["goal_KiB"] = goal_bytes / 1024;
    bench.counters["goal_met"] = grown_bytes <= goal_bytes ? 1 : 0;
    log::set_threshold(log::Level::Error);
}

void BM_DhcpLeases20MB(benchmark::State& bench) { run_large_leases(bench, config::kDefaultMaxReplyBytes); }

// The same at level debug: the reply's debug line costs its few KiB, not a copy of the reply.
void BM_DhcpLeases20MBDebug(benchmark::State& bench) {
    run_large_leases(bench, config::kDefaultMaxReplyBytes, log::Level::Debug);
}

// max_reply_bytes at 1 MiB: the reply is refused.
void BM_DhcpLeases20MBRefused(benchmark::State& bench) { run_large_leases(bench, 1u << 20); }

void BM_LbStatus32(benchmark::State& bench) {
    run(bench, std::vector<std::string_view>(kInFlight, "edge-get-lb-status"), config::kDefaultMaxReplyBytes);
}

// max_reply_bytes below the statistics reply: every one is refused.
void BM_LbStatsRefused32(benchmark::State& bench) {
    run(bench, std::vector<std::string_view>(kInFlight, "edge-get-lb-stats"), 512u << 10);
}

void BM_LbMixed32(benchmark::State& bench) {
    std::vector<std::string_view> methods;
    for (int i = 0; i < kInFlight; ++i) methods.push_back(i % 2 ? "edge-get-lb-stats" : "edge-get-lb-status");
    run(bench, methods, config::kDefaultMaxReplyBytes);
}

void BM_DhcpLeases32(benchmark::State& bench) {
    run(bench, std::vector<std::string_view>(kInFlight, "edge-get-dhcp-leases"), config::kDefaultMaxReplyBytes);
}

// Every kind of large reply in turn, `count` deliveries at once.
std::vector<std::string_view> every_kind(int count) {
    const std::string_view kinds[] = {"edge-get-lb-status", "edge-get-lb-stats",  "edge-get-dhcp-leases",
                                      "edge-get-fw-stats",  "edge-get-nat-stats", "edge-get-stats",
                                      "edge-get-pfloggs"};
    std::vector<std::string_view> methods;
    for (int i = 0; i < count; ++i) methods.push_back(kinds[i % std::size(kinds)]);
    return methods;
}

void BM_EveryKind128(benchmark::State& bench) { run(bench, every_kind(128), config::kDefaultMaxReplyBytes); }

// max_reply_bytes at 1 MiB: the replies over it are refused.
void BM_EveryKindRefused128(benchmark::State& bench) { run(bench, every_kind(128), 1u << 20); }

// One leases query over a lease file of a million leases (234 MB), refused at 1 MiB: what the
// daemon grows by. Goal: 32 MiB at most, as for the 20 MB file: a refusal costs what the limit
// lets a reply take, not what the file holds.
void BM_DhcpLeasesMillionRefused(benchmark::State& bench) {
    log::set_threshold(log::Level::Error);
    Daemon daemon(write_large_lease_file<1'000'000>);
    amqp::set_max_reply_bytes(1u << 20);
    malloc_trim(0);
    const std::uint64_t idle = status_kib("VmRSS");
    std::uint64_t peak = 0;
    for (auto _ : bench) {
        reset_peak();
        daemon.storm({"edge-get-dhcp-leases"});
        peak = std::max(peak, status_kib("VmHWM"));
    }
    bench.counters["lease_file_KiB"] = static_cast<double>(std::filesystem::file_size(daemon.dir.file("dhcpd.leases"))) / 1024;
    bench.counters["refused"] = daemon.refused;
    bench.counters["idle_KiB"] = static_cast<double>(idle);
    bench.counters["grown_KiB"] = static_cast<double>(peak - idle);
    bench.counters["goal_met"] = peak - idle <= (32u << 10) ? 1 : 0;
}

// One leases query over the 20 MB lease file alone (the floor), then 16 at once: the bytes of the
// file read and the time each takes. Goal: the 16 read the file once between them, as the one
// does (within a tenth of the file), since the queries that come while it is read share that read
// and its reply. Served, and refused at 1 MiB (where the read stops once the refusal is certain).
void BM_DhcpLeases20MBSixteen(benchmark::State& bench) {
    log::set_threshold(log::Level::Error);
    Daemon daemon(write_large_lease_file<>);
    const std::uint64_t limit = bench.range(0) ? std::uint64_t{1} << 20 : config::kDefaultMaxReplyBytes;
    amqp::set_max_reply_bytes(1u << 30);
    daemon.storm({"edge-get-dhcp-leases"});  // what the next query reserves
    amqp::set_max_reply_bytes(limit);
    const std::vector<std::string_view> sixteen(16, "edge-get-dhcp-leases");
    std::uint64_t read_one = 0;
    std::uint64_t read_sixteen = 0;
    double seconds_one = 0;
    double seconds_sixteen = 0;
    for (auto _ : bench) {
        auto started = std::chrono::steady_clock::now();
        std::uint64_t before = bytes_read();
        daemon.storm({"edge-get-dhcp-leases"});
        read_one = bytes_read() - before;
        seconds_one = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        started = std::chrono::steady_clock::now();
        before = bytes_read();
        daemon.storm(sixteen);
        read_sixteen = bytes_read() - before;
        seconds_sixteen = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    }
    const auto file = static_cast<double>(std::filesystem::file_size(daemon.dir.file("dhcpd.leases")));
    bench.counters["lease_file_KiB"] = file / 1024;
    bench.counters["one_read_KiB"] = static_cast<double>(read_one) / 1024;
    bench.counters["sixteen_read_KiB"] = static_cast<double>(read_sixteen) / 1024;
    bench.counters["one_ms"] = seconds_one * 1000;
    bench.counters["sixteen_ms"] = seconds_sixteen * 1000;
    bench.counters["refused"] = daemon.refused;
    bench.counters["goal_met"] = static_cast<double>(read_sixteen) <= static_cast<double>(read_one) + file / 10 ? 1 : 0;
}

// The same mix at 16 and at 256 queries in flight, in turn, one after the other in each iteration:
// what the daemon grows by beside the idle footprint at each (the peak of the worse storm of each
// count), and the margin between the two. Goal: the 256 within a fixed margin of the 16
// (kInFlightMargin): no more large replies are built at once, whatever the number waiting. The
// margin is twice the reply budget: at 256 the budget is full of texts waiting to be published,
// and the listings and replies that the counter queries of one read share (counted nowhere, one
// read of each kind running and one gathered behind it) take about as much again.
constexpr std::uint64_t kInFlightMargin = 32u << 10;  // KiB

void run_beside_floor(benchmark::State& bench, const std::vector<std::string_view>& floor,
                      const std::vector<std::string_view>& many, std::uint64_t reply_limit) {
    log::set_threshold(log::Level::Error);
    Daemon daemon;
    amqp::set_max_reply_bytes(1u << 30);
    // One reply of each kind first: the first of a kind is built alone.
    for (const auto method : std::set<std::string_view>(many.begin(), many.end())) daemon.storm({method});
    amqp::set_max_reply_bytes(reply_limit);
    malloc_trim(0);
    const std::uint64_t idle = status_kib("VmRSS");
    std::uint64_t peak_floor = 0;
    std::uint64_t peak_many = 0;
    int refused_floor = 0;
    int refused_many = 0;
    for (auto _ : bench) {
        reset_peak();
        daemon.storm(floor);
        peak_floor = std::max(peak_floor, status_kib("VmHWM"));
        refused_floor = daemon.refused;
        reset_peak();
        daemon.storm(many);
        peak_many = std::max(peak_many, status_kib("VmHWM"));
        refused_many = daemon.refused;
    }
    bench.counters["idle_KiB"] = static_cast<double>(idle);
    bench.counters["floor_grown_KiB"] = static_cast<double>(peak_floor - idle);
    bench.counters["many_grown_KiB"] = static_cast<double>(peak_many - idle);
    bench.counters["margin_KiB"] = static_cast<double>(peak_many) - static_cast<double>(peak_floor);
    bench.counters["floor_refused"] = refused_floor;
    bench.counters["many_refused"] = refused_many;
    bench.counters["after_KiB"] = static_cast<double>(status_kib("VmRSS"));
    bench.counters["goal_met"] = peak_many <= peak_floor + kInFlightMargin ? 1 : 0;
}

// Every kind of large reply in turn: 16 in flight (the floor) and 256, served, then with
// max_reply_bytes at 1 MiB (all but the status and interface replies refused).
void BM_InFlightBesideFloor(benchmark::State& bench) {
    run_beside_floor(bench, every_kind(16), every_kind(256),
                     bench.range(0) ? std::uint64_t{1} << 20 : config::kDefaultMaxReplyBytes);
}

// 16 packet-log exports alone (the floor), and the same beside 240 "edge-get-status".
void BM_PflogBesideStatus(benchmark::State& bench) {
    const std::vector<std::string_view> exports(16, "edge-get-pfloggs");
    std::vector<std::string_view> mixed;
    for (int i = 0; i < 256; ++i) mixed.push_back(i % 16 == 0 ? "edge-get-pfloggs" : "edge-get-status");
    run_beside_floor(bench, exports, mixed, config::kDefaultMaxReplyBytes);
}

// The mix at every count, over inputs of a large gateway: rule sets of 50,000 filter and 50,000 NAT
// rules, the 20 MB lease file, a packet log of 200,000 rows, the 10,000-member load balancer and
// 10,000 interfaces. Each kind alone first (the first of a kind is built alone; its size gives the
// largest reply), then the storm of `count` at once. Goal: the peak over idle within the fixed
// margin, twice the reply budget plus the largest reply published (the limit, when it refuses the
// larger ones), whatever the count.
constexpr int kLargeRules = 50000;
constexpr int kLargePackets = 200000;
constexpr std::uint64_t kFixedMargin = 2 * amqp::kReplyBuildBudget;

void run_at_count(benchmark::State& bench, const std::vector<std::string_view>& methods, std::uint64_t reply_limit) {
    log::set_threshold(log::Level::Error);
    static std::unique_ptr<Daemon> daemon;  // the inputs take seconds to write: one for every row
    if (!daemon) daemon = std::make_unique<Daemon>(write_large_lease_file<>, kLargeRules, kLargePackets);
    amqp::set_max_reply_bytes(1u << 30);
    std::uint64_t largest = 0;
    for (const auto method : std::set<std::string_view>(methods.begin(), methods.end())) {
        largest = std::max<std::uint64_t>(largest, daemon->storm({method}));
    }
    amqp::set_max_reply_bytes(reply_limit);
    malloc_trim(0);
    const std::uint64_t idle = status_kib("VmRSS");
    std::uint64_t peak = 0;
    const int filter_reads = daemon->listings->filter_reads;
    const int nat_reads = daemon->listings->nat_reads;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : bench) {
        reset_peak();
        daemon->storm(methods);
        peak = std::max(peak, status_kib("VmHWM"));
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    const std::uint64_t largest_published = std::min(largest, reply_limit);
    const double margin_mib = static_cast<double>(kFixedMargin + largest_published) / (1u << 20);
    const double grown_mib = (static_cast<double>(peak) - static_cast<double>(idle)) / 1024;
    bench.counters["idle_MiB"] = static_cast<double>(idle) / 1024;
    bench.counters["grown_MiB"] = grown_mib;
    bench.counters["largest_reply_MiB"] = static_cast<double>(largest) / (1u << 20);
    bench.counters["margin_MiB"] = margin_mib;
    bench.counters["refused"] = daemon->refused;
    bench.counters["after_MiB"] = static_cast<double>(status_kib("VmRSS")) / 1024;
    bench.counters["storm_s"] = took.count() / static_cast<double>(bench.iterations());
    bench.counters["counter_reads"] =
        static_cast<double>(daemon->listings->filter_reads - filter_reads + daemon->listings->nat_reads - nat_reads) /
        static_cast<double>(bench.iterations());
    bench.counters["goal_met"] = grown_mib <= margin_mib ? 1 : 0;
}

// Every kind in turn, `count` in flight; max_reply_bytes at its default (/0) or at 1 MiB (/1).
void BM_MixAtEveryCount(benchmark::State& bench) {
    run_at_count(bench, every_kind(static_cast<int>(bench.range(0))),
                 bench.range(1) ? std::uint64_t{1} << 20 : config::kDefaultMaxReplyBytes);
}

// One kind alone (its place in every_kind's list), `count` in flight, at the default limit: which
// kind holds what.
void BM_OneKindAtCount(benchmark::State& bench) {
    const auto kind = every_kind(7)[static_cast<std::size_t>(bench.range(0))];
    bench.SetLabel(std::string(kind));
    run_at_count(bench, std::vector<std::string_view>(static_cast<std::size_t>(bench.range(1)), kind),
                 config::kDefaultMaxReplyBytes);
}

BENCHMARK(BM_LbStatus32)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LbStatsRefused32)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LbMixed32)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DhcpLeases32)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_EveryKind128)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_EveryKindRefused128)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DhcpLeases20MB)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DhcpLeases20MBDebug)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DhcpLeases20MBRefused)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DhcpLeasesMillionRefused)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DhcpLeases20MBSixteen)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_InFlightBesideFloor)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_PflogBesideStatus)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

BENCHMARK(BM_MixAtEveryCount)
    ->ArgsProduct({{16, 64, 256, 512}, {0, 1}})
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK(BM_OneKindAtCount)
    ->ArgsProduct({{0, 1, 2, 3, 4, 5, 6}, {1, 16, 64}})
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
