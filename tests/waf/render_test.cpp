#include "waf/render.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "../support/temp_dir.hpp"
#include "golden.hpp"

namespace zelkor::waf {
namespace {

// ZELKOR_UPDATE_GOLDEN=1 rewrites the golden files from the renderers instead of comparing.
using fixtures::kGolden;

WafData params_of(const std::string& name) {
    auto params = DeployWafParams::from_json(nlohmann::json::parse(testing::read_file(kGolden / name / "params.json")));
    EXPECT_TRUE(params) << params.error();
    return params ? params->data : WafData{};
}

void expect_golden(const std::string& name, const std::string& file, const std::string& text) {
    const auto path = kGolden / name / file;
    if (std::getenv("ZELKOR_UPDATE_GOLDEN") != nullptr) {
        std::ofstream(path, std::ios::binary) << text;
        return;
    }
    EXPECT_EQ(text, testing::read_file(path)) << path;
}

class Golden : public ::testing::TestWithParam<const char*> {};

TEST_P(Golden, EveryRenderedFile) {
    const WafData data = params_of(GetParam());
    expect_golden(GetParam(), "nginx.conf", render_nginx_conf(data));
    expect_golden(GetParam(), "modsec-main.conf", render_modsec_main_conf(data));
    expect_golden(GetParam(), "anchor.conf", render_waf_anchor_rules(data.sites));
}

INSTANTIATE_TEST_SUITE_P(Waf, Golden, ::testing::Values("one-site", "mixed"));

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
        s.replace(pos, from.size(), to);
    }
    return s;
}

// The candidate that nginx tests names only candidate files; otherwise it is the live text.
TEST(RenderNginxConf, CandidateNamesCandidateFiles) {
    const WafData data = params_of("mixed");
    std::string expected = render_nginx_conf(data);
    for (const char* name : {"modsec-main.conf;", ".crt;", ".key;"}) {
        const std::string n = name;
        expected = replace_all(expected, n, n.substr(0, n.size() - 1) + ".next;");
    }
    EXPECT_EQ(render_nginx_conf(data, NginxConfFiles{kWafDir, ".next", kNginxPidFile}), expected);
}

TEST(RenderWafAnchorRules, OneSiteWithoutTlsIsThreeLines) {
    WafData data;
    data.sites.push_back(WafSite{"em0", {"203.0.113.10", 80}, std::nullopt, {"10.0.0.5", 80}});
    EXPECT_EQ(render_waf_anchor_rules(data.sites),
              "rdr on em0 proto tcp from any to 203.0.113.10 port 80 tag zelkor_waf -> 127.0.0.1 port 8080\n"
              "pass in on em0 proto tcp from any to 127.0.0.1 port 8080 tagged zelkor_waf keep state\n"
              "pass out proto tcp from any to 10.0.0.5 port 80 keep state\n");
}

}  // namespace
}  // namespace zelkor::waf
