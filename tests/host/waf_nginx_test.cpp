// The rendered WAF files as Debian's nginx sees them on the stand-in host: the golden
// configurations load the ModSecurity module and the whole core rule set and pass `nginx -t`.

#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../support/temp_dir.hpp"
#include "host.hpp"
#include "waf/records.hpp"
#include "waf/render.hpp"
#include "waf/validate.hpp"

namespace zelkor::testing {
namespace {

namespace fs = std::filesystem;

const fs::path kGolden = fs::path(kHostDir).parent_path() / "waf" / "golden";

// Checks the configuration, then shows the error log, where the module reports its rules.
constexpr const char* kTestScript =
    "/usr/local/sbin/nginx -c /var/zelkor/waf/nginx.conf -t; rc=$?; "
    "cat /var/log/zelkor-waf-error.log; exit $rc";

class WafNginxOnHost : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        if (auto why = host_unavailable()) GTEST_SKIP() << "stand-in host unavailable: " << *why;
        ASSERT_TRUE(fs::exists("/usr/sbin/nginx")) << "Debian's nginx is missing: run scripts/install-deps";
        fs::create_directories(waf_dir());
    }

    fs::path waf_dir() const { return fs::path(seed.path()) / "var/zelkor/waf"; }

    // The golden files of a case, with the certificate and key files its sites name.
    void seed_case(const std::string& name) {
        for (const char* file : {"nginx.conf", "modsec-main.conf"}) fs::copy_file(kGolden / name / file, waf_dir() / file);
        auto params = waf::DeployWafParams::from_json(nlohmann::json::parse(read_file(kGolden / name / "params.json")));
        ASSERT_TRUE(params) << params.error();
        for (std::size_t i = 0; i < params->data.sites.size(); ++i) {
            const auto& tls = params->data.sites[i].tls;
            if (!tls) continue;
            std::ofstream(waf_dir() / ("site" + std::to_string(i) + ".crt")) << tls->certificate.pem_encoded;
            std::ofstream(waf_dir() / ("site" + std::to_string(i) + ".key")) << tls->private_key;
        }
    }

    utils::CommandOutput nginx_test() { return run_on_host(state.path(), seed.path(), {"/bin/sh", "-c", kTestScript}); }

    TempDir state;
    TempDir seed;
};

TEST_P(WafNginxOnHost, GoldenConfigurationPassesWithTheRuleSet) {
    seed_case(GetParam());
    const auto out = nginx_test();
    EXPECT_EQ(out.code, 0) << out.stderr_text << out.stdout_text;
    EXPECT_NE(out.stderr_text.find("test is successful"), std::string::npos) << out.stderr_text;
    std::smatch m;
    const std::regex loaded(R"(rules loaded inline/local/remote: 0/(\d+)/0)");
    ASSERT_TRUE(std::regex_search(out.stdout_text, m, loaded)) << out.stdout_text;
    EXPECT_GT(std::stoi(m[1].str()), 900) << "the core rule set was not loaded";
}

INSTANTIATE_TEST_SUITE_P(Waf, WafNginxOnHost, ::testing::Values("one-site", "mixed"));

// The check is real: a ModSecurity directive nginx's module refuses fails it.
TEST_F(WafNginxOnHost, RefusedModSecurityDirectiveFailsTheTest) {
    seed_case("one-site");
    std::ofstream(waf_dir() / "modsec-main.conf", std::ios::app) << "SecRuleEngine Sometimes\n";
    const auto out = nginx_test();
    EXPECT_NE(out.code, 0) << out.stderr_text;
}

// The only request text of unbounded length that reaches nginx.conf is worker_processes, whose
// number may carry any count of leading zeros. nginx reads a parameter of at most its buffer
// (4 KiB) and refuses a longer one outright ("too long parameter") rather than cutting it; the
// deploy's own check runs this test, so such a set fails before anything changes.
TEST_F(WafNginxOnHost, LongestParameterTheValidatorTakesIsReadByNginx) {
    seed_case("one-site");
    auto params = waf::DeployWafParams::from_json(nlohmann::json::parse(read_file(kGolden / "one-site" / "params.json")));
    ASSERT_TRUE(params) << params.error();
    // Leading zeros make a worker count as long as one likes; nginx reads 4094 bytes of it.
    params->data.worker_processes = std::string(4093, '0') + "2";
    ASSERT_EQ(waf::validate_waf(params->data), std::nullopt);
    std::ofstream(waf_dir() / "nginx.conf", std::ios::trunc) << waf::render_nginx_conf(params->data);
    const auto read = nginx_test();
    EXPECT_EQ(read.code, 0) << read.stderr_text;

    // One byte more is refused by the validator; nginx itself refuses a parameter a byte or two
    // longer still, depending on where it falls in its read buffer.
    params->data.worker_processes = std::string(4094, '0') + "2";
    EXPECT_NE(waf::validate_waf(params->data), std::nullopt);
    params->data.worker_processes = std::string(5000, '0') + "2";
    std::ofstream(waf_dir() / "nginx.conf", std::ios::trunc) << waf::render_nginx_conf(params->data);
    const auto out = nginx_test();
    EXPECT_NE(out.code, 0) << out.stderr_text;
    EXPECT_NE(out.stderr_text.find("too long parameter \"0000000000"), std::string::npos) << out.stderr_text;
}

}  // namespace
}  // namespace zelkor::testing
