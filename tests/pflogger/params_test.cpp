#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pflogger/params.hpp"

namespace zelkor::pflogger {
namespace {

TEST(GetPflogsParams, Reading) {
    const struct {
        const char* json;
        GetPflogsParams want;
    } ok[] = {
        {R"({})", {3000, 0, 0}},
        {R"({"limit": 10, "ts_start": 5, "ts_finish": 7})", {10, 5, 7}},
        {R"({"limit": "10", "ts_start": "  5\t", "ts_finish": "+7"})", {10, 5, 7}},
        {R"({"ts_finish": 18446744073709551615, "extra": null})", {3000, 0, 18446744073709551615u}},
        {R"({"limit": "18446744073709551615"})", {18446744073709551615u, 0, 0}},
        {R"({"limit": "007"})", {7, 0, 0}},
        {R"([1, 2, 3])", {1, 2, 3}},
        {R"([1])", {1, 0, 0}},
        {R"([])", {3000, 0, 0}},
    };
    for (const auto& c : ok) {
        auto got = read_get_pflogs_params(nlohmann::json::parse(c.json));
        ASSERT_TRUE(got) << c.json << ": " << got.error();
        EXPECT_EQ(*got, c.want) << c.json;
    }
}

TEST(GetPflogsParams, Errors) {
    const std::string expected = "an unsigned integer or a numeric string";
    const std::pair<const char*, std::string> bad[] = {
        {R"({"limit": -1})", "out of range integral type conversion attempted"},
        {R"({"limit": null})", "invalid type: null, expected " + expected},
        {R"({"limit": true})", "invalid type: boolean `true`, expected " + expected},
        {R"({"limit": 1.5})", "invalid type: floating point `1.5`, expected " + expected},
        {R"({"limit": [1]})", "invalid type: sequence, expected " + expected},
        {R"({"limit": {}})", "invalid type: map, expected " + expected},
        {R"({"limit": ""})", "cannot parse integer from empty string"},
        {R"({"limit": "  "})", "cannot parse integer from empty string"},
        {R"({"limit": "+"})", "invalid digit found in string"},
        {R"({"limit": "-"})", "invalid digit found in string"},
        {R"({"limit": "-1"})", "invalid digit found in string"},
        {R"({"limit": "1 2"})", "invalid digit found in string"},
        {R"({"limit": "0x10"})", "invalid digit found in string"},
        {R"({"limit": "18446744073709551616"})", "number too large to fit in target type"},
        {R"({"ts_start": "99999999999999999999"})", "number too large to fit in target type"},
        {R"([1, 2, 3, 4])", "invalid length 4, expected fewer elements in array"},
        {R"("10")", R"(invalid type: string "10", expected struct GetPflogsParams)"},
        {R"(5)", "invalid type: integer `5`, expected struct GetPflogsParams"},
    };
    for (const auto& [json, want] : bad) {
        auto got = read_get_pflogs_params(nlohmann::json::parse(json));
        ASSERT_FALSE(got) << json;
        EXPECT_EQ(got.error(), want) << json;
    }
}

}  // namespace
}  // namespace zelkor::pflogger
