// The load-balancer configuration on both reading roads, each beside the parse of its own text:
// 500 virtual servers, 2,000 pools with 20,000 members, 200 certificates of 4 KB.

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "json/parse.hpp"
#include "json/write.hpp"
#include "lb/model/records.hpp"
#include "lb/model/validate.hpp"

namespace {

using namespace zelkor::lb;

// Builds PEM-shaped text: 64-character lines from kB64 at index (i * 7919) % 64, with i counting
// up from seed, until the text reaches bytes - 40, then the END line. For "CERTIFICATE" and 4096,
// the 28-byte BEGIN line plus 62 lines of 65 bytes gives 4058, and the 26-byte END line brings it
// to 4084.
std::string pem(std::string_view label, std::size_t bytes, std::size_t seed) {
    std::string out = fmt::format("-----BEGIN {}-----\n", label);
    static constexpr std::string_view kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::size_t i = seed;
    // bytes is unsigned, so this bound only makes sense when bytes is at least 40; both callers
    // pass 1700 or more.
    while (out.size() < bytes - 40) {
        for (int c = 0; c < 64; ++c) out.push_back(kB64[(i++ * 7919) % kB64.size()]);
        out.push_back('\n');
    }
    out += fmt::format("-----END {}-----\n", label);
    return out;
}

// Each octet is narrowed with static_cast to std::uint8_t, so a value above 255 wraps modulo 256
// instead of being rejected; every caller here passes values within range.
IpAddress v4(unsigned a, unsigned b, unsigned c, unsigned d) {
    return IpAddress::v4_from({static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b), static_cast<std::uint8_t>(c),
                               static_cast<std::uint8_t>(d)});
}

// A configuration that passes validation, so the validator walks every section in full.
LbData make_configuration() {
    LbData d;
    // There are 200 certificates, and only the even-numbered ones get a private key, so 100 of
    // them carry one.
    for (std::size_t i = 0; i < 200; ++i) {
        Certificate c{fmt::format("cert-{}", i), pem("CERTIFICATE", 4096, i), std::nullopt};
        if (i % 2 == 0) c.private_key = pem("PRIVATE KEY", 1700, i + 1);
        d.certificates.push_back(std::move(c));
    }
    // There are 2,000 pools of 10 members each. Member m of pool i is 10.(i/256).(i%256).(m+1), so
    // pool 300 member 0 is 10.1.44.1. Its weight is m+1, and the fourth Member field is true only
    // for m == 9. Odd pools use round robin and even pools use weighted least connection.
    for (std::size_t i = 0; i < 2000; ++i) {
        Pool p;
        p.id = fmt::format("pool-{}", i);
        p.algorithm = i % 2 ? PoolAlgorithm::RoundRobin : PoolAlgorithm::WeightedLeastConnection;
        p.snat = Snat{SnatType::IpPool, {v4(192, 0, 2, 1)}};
        for (std::size_t m = 0; m < 10; ++m) {
            p.members.push_back(Member{v4(10, static_cast<unsigned>(i / 256), static_cast<unsigned>(i % 256),
                                          static_cast<unsigned>(m + 1)),
                                       8080, static_cast<std::uint32_t>(m + 1), m == 9, AdminState::Enabled});
        }
        Monitor mon;
        // Odd pools get a TCP monitor. Even pools get an HTTP monitor with a URL and the accepted
        // statuses 200 and 204.
        mon.type = i % 2 ? MonitorType::Tcp : MonitorType::Http;
        if (mon.type == MonitorType::Http) {
            mon.url = "/health";
            mon.expect_status = std::vector<std::uint32_t>{200, 204};
        }
        p.monitor = mon;
        d.pools.push_back(std::move(p));
    }
    // Virtual server i sits at 198.51.(i/250).(i%250+1), so i = 260 gives 198.51.1.11. It uses
    // pool 2i, and its forwarding rule selects pool 2i+1, so only pools 0 to 999 are referenced.
    // Both certificate indexes, (2i)%200 and (2i+2)%200, are even, which are the certificates
    // given a private key.
    for (std::size_t i = 0; i < 500; ++i) {
        VirtualServer v;
        v.id = fmt::format("vs-{}", i);
        v.ip_address = v4(198, 51, static_cast<unsigned>(i / 250), static_cast<unsigned>(i % 250 + 1));
        v.ports = {"80", "443"};
        v.pool = fmt::format("pool-{}", 2 * i);
        v.max_concurrent_connections = 10000;
        v.profile.type = ProfileType::Http;
        v.profile.x_forwarded_for = XForwardedFor::Insert;
        v.ssl = SslConfig{SslMode::Termination, fmt::format("cert-{}", (2 * i) % 200),
                          {fmt::format("cert-{}", (2 * i + 2) % 200)}, TlsVersion::Tls1_2, std::nullopt};
        v.persistence = Persistence{PersistenceType::Cookie, 3600, "SRV", CookieMode::Insert};
        // The forwarding rule matches under Any on either a /api path prefix or the exact Host
        // header. The rewrite rule has no matches under All and only rewrites a header.
        v.rules = {L7Rule{RulePhase::Forwarding,
                          MatchStrategy::Any,
                          {Match{MatchType::Path, std::nullopt, MatchOp::StartsWith, "/api", true, false},
                           Match{MatchType::Header, "Host", MatchOp::Equals, "api.example.com", false, false}},
                          {Action{ActionType::SelectPool, fmt::format("pool-{}", 2 * i + 1), {}, {}, {}, {}}}},
                   L7Rule{RulePhase::RequestRewrite,
                          MatchStrategy::All,
                          {},
                          {Action{ActionType::HeaderRewrite, {}, {}, {}, "X-Edge", "zelkor edge"}}}};
        d.virtual_servers.push_back(std::move(v));
    }
    return d;
}

// Holds the configuration and its two texts, both derived from data, so every benchmark reads the
// same records.
struct Texts {
    LbData data;
    std::string request;  // compact params as the controller sends them
    std::string lkg;      // the pretty LKG file
};

// Built once, on the first call, by the function-local static. A configuration the validator
// rejects throws with the validator's message, so no benchmark runs on invalid data. Each
// benchmark calls this before its timing loop, so the build cost stays outside the measurement.
const Texts& texts() {
    static const Texts t = [] {
        Texts out;
        out.data = make_configuration();
        if (auto problems = validate_lb_data(out.data)) throw std::runtime_error(*problems);
        out.lkg = serialize_lb_data(out.data);
        // The request text is the LKG object with "incarnation" set to 42, written compactly. It
        // therefore carries the same records as lkg, without the pretty layout.
        auto params = *zelkor::json::parse(out.lkg);
        params["incarnation"] = 42;
        out.request = zelkor::json::write_compact(params);
        return out;
    }();
    return t;
}

// Times only the generic JSON parse of the compact request. Throughput and the label both come
// from its length.
void BM_ParseRequestText(benchmark::State& state) {
    const auto& text = texts().request;
    for (auto _ : state) {
        auto v = zelkor::json::parse(text);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.SetLabel(fmt::format("{} bytes", text.size()));
}
BENCHMARK(BM_ParseRequestText)->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_ReadValidateRequest(benchmark::State& state) {
    // The JSON tree is parsed once outside the loop, so the loop times only the conversion into
    // records plus validation.
    const auto value = *zelkor::json::parse(texts().request);
    for (auto _ : state) {
        auto params = deserialize_deploy_lb_params(value);
        if (!params) state.SkipWithError(params.error().c_str());
        auto problems = validate_lb_data(params->data);
        if (problems) state.SkipWithError(problems->c_str());
        benchmark::DoNotOptimize(params);
    }
}
BENCHMARK(BM_ReadValidateRequest)->Unit(benchmark::kMillisecond)->MinTime(3);

// Times the validator alone on records already in memory, with no reading or conversion.
void BM_ValidateOnly(benchmark::State& state) {
    const auto& data = texts().data;
    for (auto _ : state) {
        auto problems = validate_lb_data(data);
        benchmark::DoNotOptimize(problems);
    }
}
BENCHMARK(BM_ValidateOnly)->Unit(benchmark::kMillisecond)->MinTime(3);

// The same generic parse as the request benchmark, but on the pretty LKG text, so the two can be
// compared by size and layout.
void BM_ParseLkgText(benchmark::State& state) {
    const auto& text = texts().lkg;
    for (auto _ : state) {
        auto v = zelkor::json::parse(text);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.SetLabel(fmt::format("{} bytes", text.size()));
}
BENCHMARK(BM_ParseLkgText)->Unit(benchmark::kMillisecond)->MinTime(3);

// Times the full road from the LKG text to LbData through parse_lb_data.
void BM_ReadLkg(benchmark::State& state) {
    const auto& text = texts().lkg;
    for (auto _ : state) {
        auto data = parse_lb_data(text);
        if (!data) state.SkipWithError(data.error().c_str());
        benchmark::DoNotOptimize(data);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadLkg)->Unit(benchmark::kMillisecond)->MinTime(3);

// Times the reverse road: records to the pretty LKG text.
void BM_WriteLkg(benchmark::State& state) {
    const auto& data = texts().data;
    for (auto _ : state) {
        auto text = serialize_lb_data(data);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_WriteLkg)->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace
