// The stand-in pfctl takes every rendered anchor "lb", checked and loaded, with its UDP tables.

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../lb/anchor_cases.hpp"
#include "../support/temp_dir.hpp"
#include "host.hpp"
#include "lb/udp.hpp"

namespace zelkor::testing {
namespace {

using lb::udp_testing::AnchorCase;

// Runs the host's pfctl script directly with python3, outside the namespace, so no root check is
// needed; ZELKOR_HOST_STATE points it at this test's state directory.
class StandinLbAnchor : public ::testing::TestWithParam<AnchorCase> {
protected:
    void SetUp() override { ::setenv("ZELKOR_HOST_STATE", state.path().c_str(), 1); }
    // Unset, so later tests do not inherit this test's state directory.
    void TearDown() override { ::unsetenv("ZELKOR_HOST_STATE"); }

    utils::CommandOutput pfctl(std::vector<std::string> args) {
        args.insert(args.begin(), {kHostDir + "/standin.py", "pfctl"});
        auto out = utils::run_command_output({"/usr/bin/python3", args, std::chrono::seconds(30)});
        // A failed launch fails the test but still returns code -1, so the checks below report as
        // well.
        EXPECT_TRUE(out.has_value());
        return out ? *out : utils::CommandOutput{"", "", -1};
    }

    TempDir state;
};

TEST_P(StandinLbAnchor, ChecksAndLoads) {
    const std::string file = state.file("lb.conf");
    std::ofstream(file) << lb::render_lb_anchor_rules(GetParam().data);

    const auto check = pfctl({"-a", "lb", "-n", "-f", file});
    const auto load = pfctl({"-a", "lb", "-f", file});

    EXPECT_EQ(check.code, 0) << check.stderr_text;
    EXPECT_EQ(load.code, 0) << load.stderr_text;
    std::ifstream in(state.file("pf/tables.json"));
    // A missing tables.json counts as no tables, so the assertion below fails for every UDP target
    // the case has.
    const auto tables = in ? nlohmann::json::parse(in) : nlohmann::json::object();
    for (const auto& t : lb::udp_targets(GetParam().data)) {
        ASSERT_TRUE(tables.contains("lb") && tables["lb"].contains(t.table)) << t.table;
        std::vector<std::string> enabled;
        // Only enabled members are expected in a table, in pool order.
        for (const auto& m : t.pool->members) {
            if (m.admin_state == lb::AdminState::Enabled) enabled.push_back(m.ip.to_string());
        }
        EXPECT_EQ(tables["lb"][t.table].get<std::vector<std::string>>(), enabled);
    }
}

// Each instance is named after its case.
INSTANTIATE_TEST_SUITE_P(Configurations, StandinLbAnchor, ::testing::ValuesIn(lb::udp_testing::anchor_cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zelkor::testing
