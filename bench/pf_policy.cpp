// A large policy (10,000 rules, 100 tables of 1,000 addresses) taken from JSON text to the two
// deployable anchor texts: reading, validation and rendering, beside parsing the text alone.

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "json/parse.hpp"
#include "pf/policy_text.hpp"
#include "pf/records.hpp"
#include "pf/validate.hpp"

namespace {

using namespace zelkor;

std::string make_policy_text() {
    nlohmann::json policy;
    policy["incarnation"] = 42;
    policy["default_policy"] = "block";
    policy["default_log"] = true;
    policy["tcp_strict"] = true;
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
        // The rule fields cycle with r. A rule blocks when r % 3 == 0, runs in_out when r % 5 ==
        // 0, and uses a negated destination when r % 7 == 0. Its log setting and category
        // alternate with r % 2.
        nlohmann::json rule = {
            {"name", fmt::format("rule {}", r)},
            {"action", r % 3 == 0 ? "block" : "pass"},
            {"direction", r % 5 == 0 ? "in_out" : "in"},
            {"applied_to", {"lan0", "wan0"}},
            {"source", fmt::format("@table_{}", r % 100)},
            {"destination", r % 7 == 0 ? "!10.1.0.0/16" : "any"},
            {"log", r % 2 == 0},
            {"category", r % 2 == 0 ? "local_gw" : "shared_pre"},
            {"notes", "generated for the benchmark"},
        };
        // Every fourth rule uses the named service "web". The rest carry an inline tcp port range,
        // for example "1005-2005" when r = 5.
        if (r % 4 == 0) {
            rule["service"] = "web";
        } else {
            rule["service"] = {{"proto", "tcp"}, {"dst_ports", {fmt::format("{}-{}", 1000 + r % 5000, 2000 + r % 5000)}}};
        }
        rules.push_back(std::move(rule));
    }
    // Dumped as compact text, which is the input both the parse benchmark and the deploy path
    // start from.
    return policy.dump();
}

const std::string& policy_text() {
    static const std::string text = make_policy_text();
    return text;
}

void BM_ParsePolicyJson(benchmark::State& state) {
    const auto& text = policy_text();
    for (auto _ : state) {
        // Times the JSON parse alone, the baseline beside the full read-validate-render path.
        auto v = json::parse(text);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParsePolicyJson)->Unit(benchmark::kMillisecond);

// What the policy deploy does with the parsed request: read, validate, render both anchors.
void BM_ReadValidateRenderPolicy(benchmark::State& state) {
    // The text is parsed once outside the loop, so the timing covers only what follows the parse.
    const auto value = *json::parse(policy_text());
    std::size_t bytes = 0;
    for (auto _ : state) {
        // Deserialization runs inside the loop, alongside validation and rendering.
        auto policy = pf::deserialize_policy_data(value);
        if (!policy) state.SkipWithError(policy.error().c_str());
        auto problems = pf::validate_policy(*policy, pf::PolicyValidationMode::Deploy);
        if (problems) state.SkipWithError(problems->c_str());
        auto shared = pf::render_policy_category(pf::Category::SharedPre, *policy);
        auto local = pf::render_policy_category(pf::Category::LocalGw, *policy);
        // Only the last iteration's total survives. It is reported after the loop as anchor_bytes,
        // the size of the two rendered texts.
        bytes = shared->size() + local->size();
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["anchor_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ReadValidateRenderPolicy)->Unit(benchmark::kMillisecond);

void BM_ValidatePolicy(benchmark::State& state) {
    // The policy is read once up front, so only the Deploy-mode validation is timed.
    const auto policy = *pf::deserialize_policy_data(*json::parse(policy_text()));
    for (auto _ : state) {
        auto problems = pf::validate_policy(policy, pf::PolicyValidationMode::Deploy);
        benchmark::DoNotOptimize(problems);
    }
}
BENCHMARK(BM_ValidatePolicy)->Unit(benchmark::kMillisecond);

void BM_RenderPolicyAnchors(benchmark::State& state) {
    const auto policy = *pf::deserialize_policy_data(*json::parse(policy_text()));
    for (auto _ : state) {
        // One render per category. The generated rules split between these two categories by r %
        // 2.
        auto shared = pf::render_policy_category(pf::Category::SharedPre, policy);
        auto local = pf::render_policy_category(pf::Category::LocalGw, policy);
        benchmark::DoNotOptimize(shared);
        benchmark::DoNotOptimize(local);
    }
}
BENCHMARK(BM_RenderPolicyAnchors)->Unit(benchmark::kMillisecond);

}  // namespace
