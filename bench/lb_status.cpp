// One round of load-balancer status building over a "show stat" answer of 2,000 servers (100
// pools of 20, haproxy 2.6's 134 columns), beside splitting the same CSV into its lines and
// cells (the least any reader of it has to do).

#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "lb/haproxy_config.hpp"
#include "lb/status.hpp"

namespace {

using namespace zelkor::lb;

// 100 pools of 20 give 2,000 server rows. With one FRONTEND and one BACKEND row per pool,
// show_stat has 2,200 data rows under the header.
constexpr int kPools = 100;
constexpr int kMembersPerPool = 20;

// The header ends in a comma before the newline, so splitting on commas yields an empty final
// cell, as it does for every row below.
constexpr std::string_view kHeader =
    "# pxname,svname,qcur,qmax,scur,smax,slim,stot,bin,bout,dreq,dresp,ereq,econ,eresp,wretr,wredis,status,weight,"
    "act,bck,chkfail,chkdown,lastchg,downtime,qlimit,pid,iid,sid,throttle,lbtot,tracked,type,rate,rate_lim,rate_max,"
    "check_status,check_code,check_duration,hrsp_1xx,hrsp_2xx,hrsp_3xx,hrsp_4xx,hrsp_5xx,hrsp_other,hanafail,"
    "req_rate,req_rate_max,req_tot,cli_abrt,srv_abrt,comp_in,comp_out,comp_byp,comp_rsp,lastsess,last_chk,last_agt,"
    "qtime,ctime,rtime,ttime,agent_status,agent_code,agent_duration,check_desc,agent_desc,check_rise,check_fall,"
    "check_health,agent_rise,agent_fall,agent_health,addr,cookie,mode,algo,conn_rate,conn_rate_max,conn_tot,"
    "intercepted,dcon,dses,wrew,connect,reuse,cache_lookups,cache_hits,srv_icur,src_ilim,qtime_max,ctime_max,"
    "rtime_max,ttime_max,eint,idle_conn_cur,safe_conn_cur,used_conn_cur,need_conn_est,uweight,agg_server_status,"
    "agg_server_check_status,agg_check_status,-,ssl_sess,ssl_reused_sess,ssl_failed_handshake,h2_headers_rcvd,"
    "h2_data_rcvd,h2_settings_rcvd,h2_rst_stream_rcvd,h2_goaway_rcvd,h2_detected_conn_protocol_errors,"
    "h2_detected_strm_protocol_errors,h2_rst_stream_resp,h2_goaway_resp,h2_open_connections,"
    "h2_backend_open_streams,h2_total_connections,h2_backend_total_streams,h1_open_connections,h1_open_streams,"
    "h1_total_connections,h1_total_streams,h1_bytes_in,h1_bytes_out,h1_spliced_bytes_in,h1_spliced_bytes_out,\n";

IpAddress member_ip(int pool, int member) {
    return IpAddress::v4_from({10, static_cast<std::uint8_t>(pool), static_cast<std::uint8_t>(member / 250),
                               static_cast<std::uint8_t>(member % 250 + 1)});
}

// Each pool gets its own HTTP virtual server vs-p on port 80 at 192.0.2.(p+1), pointing to pool-p.
// These names match the pxname of the FRONTEND and BACKEND rows in show_stat.
LbData configuration() {
    LbData data;
    for (int p = 0; p < kPools; ++p) {
        Pool pool;
        pool.id = fmt::format("pool-{}", p);
        for (int m = 0; m < kMembersPerPool; ++m) {
            Member member;
            member.ip = member_ip(p, m);
            member.port = 8080;
            pool.members.push_back(member);
        }
        VirtualServer vs;
        vs.id = fmt::format("vs-{}", p);
        vs.ip_address = IpAddress::v4_from({192, 0, 2, static_cast<std::uint8_t>(p + 1)});
        vs.ports = {"80"};
        vs.profile.type = ProfileType::Http;
        vs.pool = pool.id;
        data.virtual_servers.push_back(std::move(vs));
        data.pools.push_back(std::move(pool));
    }
    return data;
}

// Per pool, the rows come in this order: the frontend row for vs-p, the 20 server rows, then the
// backend row for pool-p.
std::string show_stat() {
    std::string out(kHeader);
    for (int p = 0; p < kPools; ++p) {
        out += fmt::format(
            "vs-{},FRONTEND,,,12,40,9977,5321,987654,7654321,0,0,0,,,,,OPEN,,,,,,,,,1,2,0,,,,0,3,0,20,,,,0,5000,0,3,0,0,"
            ",4,30,5003,,,0,0,0,0,,,,,,,,,,,,,,,,,,,,,http,,3,30,5321,0,0,0,0,,,0,0,,,,,,,0,,,,,,,,,-,0,0,0,0,0,0,0,0,0,"
            "0,0,0,0,0,0,0,12,12,5321,5321,987654,7654321,0,0,\n",
            p);
        for (int m = 0; m < kMembersPerPool; ++m) {
            const auto ip = member_ip(p, m);
            // m % 7 == 0 holds for m = 0, 7 and 14, so 3 members of each pool are DOWN with check
            // status "* L4CON" and 17 are UP.
            const bool up = m % 7 != 0;
            // Placeholders in order: pxname, svname from server_name, econ as m % 3, status, sid
            // as m + 1, check_status, and addr as the member's address with port 8080.
            out += fmt::format(
                "pool-{},{},0,0,1,4,,250,49382,382716,,0,,{},0,0,0,{},1,1,0,2,1,321,12,,1,3,{},,250,,2,1,,4,{},,1,0,250,"
                "0,0,0,0,,,,250,0,0,,,,,3,,,0,1,2,3,,,,Layer4 check passed,,2,3,4,,,,{}:8080,,http,,,,,,,,0,0,250,,,0,,0,"
                "1,2,3,4,0,0,0,0,1,,,,-,0,0,0,,,,,,,,,,,,,,,,,,,,,,\n",
                p, server_name(ip, 8080), m % 3, up ? "UP" : "DOWN", m + 1, up ? "L4OK" : "* L4CON", ip.to_string());
        }
        out += fmt::format(
            "pool-{},BACKEND,0,0,12,40,998,5000,987654,7654321,0,0,,0,0,0,0,UP,20,20,0,,0,321,0,,1,3,0,,5000,,1,3,,20,,,,"
            "0,5000,0,3,0,0,,,,5000,0,0,0,0,0,0,1,,,0,1,2,3,,,,,,,,,,,,,,http,roundrobin,,,,,,,0,0,5000,0,0,,,0,0,1,2,3,"
            ",,,,20,0,0,0,-,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,\n",
            p);
    }
    return out;
}

const LbData& data() {
    static const LbData d = configuration();
    return d;
}
// Built once; it always holds a value here. It is kept as an optional because build_lb_status and
// build_lb_stats receive the text in that form.
const std::optional<std::string>& text() {
    static const std::optional<std::string> t = show_stat();
    return t;
}

// The floor: lines split on '\n', cells on ','. The cells vector lives outside the loop and is
// only cleared, so after the first line it reuses its capacity.
void BM_SplitCsv(benchmark::State& state) {
    std::vector<std::string_view> cells;
    for (auto _ : state) {
        std::size_t count = 0;
        std::string_view rest = *text();
        while (!rest.empty()) {
            const auto end = rest.find('\n');
            const std::string_view line = rest.substr(0, end);
            // The text ends with '\n', so the last find leaves rest empty and no empty trailing
            // line is split.
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            cells.clear();
            std::size_t start = 0;
            for (;;) {
                const auto comma = line.find(',', start);
                // With no comma left, the cell runs to the end of the line. "a,b," therefore
                // yields "a", "b" and "", which is 3 cells.
                cells.push_back(line.substr(start, comma == std::string_view::npos ? line.npos : comma - start));
                if (comma == std::string_view::npos) break;
                start = comma + 1;
            }
            count += cells.size();
        }
        benchmark::DoNotOptimize(count);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text()->size()));
}
BENCHMARK(BM_SplitCsv)->MinTime(3.0);

void BM_ParseShowStat(benchmark::State& state) {
    for (auto _ : state) {
        auto rows = parse_show_stat(*text());
        benchmark::DoNotOptimize(rows);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text()->size()));
}
BENCHMARK(BM_ParseShowStat)->MinTime(3.0);

void BM_BuildLbStatus(benchmark::State& state) {
    // Empty table counters and ICMP errors, so none are supplied beyond the show stat text.
    const PoolTableCounters no_tables;
    const IcmpProbeErrors no_errors;
    // Every seventh member is down, so every pool and virtual server is partly up.
    const auto check = build_lb_status(data(), text(), no_tables, no_errors);
    std::size_t up = 0;
    for (const auto& pool : check.pools) {
        for (const auto& m : pool.members) up += m.status == LbState::Up;
    }
    // One untimed build checks the sample: 100 × (20 − 3) = 1,700 members up, and the consolidated
    // state partly up. On a mismatch, the return skips the timed loop entirely.
    if (up != kPools * (kMembersPerPool - 3) || check.consolidated != LbState::PartiallyUp) {
        state.SkipWithError(fmt::format("the status of the sample is not what it should be: {} up, {}", up, lb_state_text(check.consolidated)).c_str());
        return;
    }
    for (auto _ : state) {
        auto status = build_lb_status(data(), text(), no_tables, no_errors);
        benchmark::DoNotOptimize(status);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text()->size()));
}
BENCHMARK(BM_BuildLbStatus)->MinTime(3.0);

// Same build as above plus the conversion of the status to JSON, so the difference between the two
// gives the serialization cost.
void BM_BuildLbStatusJson(benchmark::State& state) {
    const PoolTableCounters no_tables;
    const IcmpProbeErrors no_errors;
    for (auto _ : state) {
        auto json = lb_status_json(build_lb_status(data(), text(), no_tables, no_errors));
        benchmark::DoNotOptimize(json);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text()->size()));
}
BENCHMARK(BM_BuildLbStatusJson)->MinTime(3.0);

void BM_BuildLbStats(benchmark::State& state) {
    const PoolTableCounters no_tables;
    for (auto _ : state) {
        // build_lb_stats takes no ICMP errors, only the configuration, the text and the table
        // counters.
        auto stats = build_lb_stats(data(), text(), no_tables);
        benchmark::DoNotOptimize(stats);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text()->size()));
}
BENCHMARK(BM_BuildLbStats)->MinTime(3.0);

}  // namespace
