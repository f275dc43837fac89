// Reading a large policy (10,000 rules, 100 tables of 1,000 addresses) beside the time it takes
// only to parse the same text, and read in place from the text as requests are, alone and as the
// handler does it, in a job on the blocking pool.

#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "amqp/router.hpp"
#include "json/parse.hpp"
#include "pf/records.hpp"
#include "utils/async/runtime.hpp"

namespace {

std::string make_policy_text() {
    nlohmann::json policy;
    policy["incarnation"] = 42;
    policy["default_policy"] = "block";
    policy["default_log"] = true;
    policy["tcp_strict"] = false;
    for (int t = 0; t < 100; ++t) {
        auto& table = policy["tables"][fmt::format("table_{}", t)];
        table = nlohmann::json::array();
        for (int a = 0; a < 1000; ++a) table.push_back(fmt::format("10.{}.{}.{}/32", t, a / 256, a % 256));
    }
    policy["services"]["web"] = {{"proto", "tcp"}, {"dst_ports", {"80", "443"}}};
    policy["services"]["dns"] = {{"proto", "udp"}, {"dst_ports", {"53"}}};
    auto& rules = policy["rules"];
    rules = nlohmann::json::array();
    for (int r = 0; r < 10000; ++r) {
        nlohmann::json rule = {
            {"name", fmt::format("rule-{}", r)},
            {"action", r % 3 == 0 ? "block" : "pass"},
            {"direction", "in"},
            {"applied_to", {"lan0", "wan0"}},
            {"source", fmt::format("<table_{}>", r % 100)},
            {"destination", "any"},
            {"log", r % 2 == 0},
            {"category", r % 2 == 0 ? "local_gw" : "shared_pre"},
            {"notes", "generated for the benchmark"},
        };
        if (r % 4 == 0) {
            rule["service"] = "web";
        } else {
            rule["service"] = {{"proto", "tcp"}, {"dst_ports", {fmt::format("{}", 1000 + r % 5000)}}};
        }
        rules.push_back(std::move(rule));
    }
    return policy.dump();
}

const std::string& policy_text() {
    static const std::string text = make_policy_text();
    return text;
}

void BM_ParsePolicyText(benchmark::State& state) {
    const auto& text = policy_text();
    for (auto _ : state) {
        auto v = zelkor::json::parse(text);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParsePolicyText)->Unit(benchmark::kMillisecond);

void BM_ReadPolicyData(benchmark::State& state) {
    const auto value = *zelkor::json::parse(policy_text());
    for (auto _ : state) {
        auto p = zelkor::pf::deserialize_policy_data(value);
        if (!p) state.SkipWithError(p.error().c_str());
        benchmark::DoNotOptimize(p);
    }
}
BENCHMARK(BM_ReadPolicyData)->Unit(benchmark::kMillisecond);

void BM_ParseAndReadPolicy(benchmark::State& state) {
    const auto& text = policy_text();
    for (auto _ : state) {
        auto v = zelkor::json::parse(text);
        auto p = zelkor::pf::deserialize_policy_data(*v);
        benchmark::DoNotOptimize(p);
    }
}
BENCHMARK(BM_ParseAndReadPolicy)->Unit(benchmark::kMillisecond);

// The request road: the text checked whole (no value built), then read in place.
void BM_CheckAndReadPolicyInPlace(benchmark::State& state) {
    const auto& text = policy_text();
    for (auto _ : state) {
        if (zelkor::json::check(text)) state.SkipWithError("not JSON");
        auto p = zelkor::pf::deserialize_policy_data(zelkor::json::TextValue(text));
        if (!p) state.SkipWithError(p.error().c_str());
        benchmark::DoNotOptimize(p);
    }
}
BENCHMARK(BM_CheckAndReadPolicyInPlace)->Unit(benchmark::kMillisecond);

// The reading alone: what the handler's job runs on the blocking pool for params this large, as
// the body's check before it (a small request's params are read so on the runtime's thread).
void BM_ReadPolicyInPlace(benchmark::State& state) {
    const auto& text = policy_text();
    for (auto _ : state) {
        auto p = zelkor::pf::deserialize_policy_data(zelkor::json::TextValue(text));
        if (!p) state.SkipWithError(p.error().c_str());
        benchmark::DoNotOptimize(p);
    }
}
BENCHMARK(BM_ReadPolicyInPlace)->Unit(benchmark::kMillisecond);

// The same as the handler reads it (read_params): handed to a job on the blocking pool and the
// record handed back, from a runtime of one thread as the daemon's.
void BM_ReadPolicyParamsInAJob(benchmark::State& state) {
    zelkor::utils::Runtime rt(1, 2);
    const auto body = std::make_shared<const std::string>(policy_text());
    const auto read = [](const auto& v) { return zelkor::pf::deserialize_policy_data(v); };
    for (auto _ : state) {
        zelkor::amqp::JsonRpcRequest request;
        request.params = zelkor::amqp::RequestParams(body, *body);
        auto p = rt.block_on(zelkor::amqp::read_params(request, "policy data", read));
        if (!p) state.SkipWithError(zelkor::amqp::display_rpc_error(p.error()).c_str());
        benchmark::DoNotOptimize(p);
    }
}
BENCHMARK(BM_ReadPolicyParamsInAJob)->Unit(benchmark::kMillisecond);

}  // namespace
