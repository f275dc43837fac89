#include "json/write.hpp"

#include <gtest/gtest.h>

#include "json/stream.hpp"

namespace zelkor::json {
namespace {

TEST(Write, GenericObjectsInByteOrderRecordsInDeclaredOrder) {
    nlohmann::json generic;
    generic["zeta"] = 1;
    generic["Alpha"] = 2;
    generic["alpha"] = 3;
    EXPECT_EQ(write_compact(generic), R"({"Alpha":2,"alpha":3,"zeta":1})");

    nlohmann::ordered_json record;
    record["zeta"] = 1;
    record["alpha"] = 2;
    EXPECT_EQ(write_compact(record), R"({"zeta":1,"alpha":2})");
}

TEST(Write, PrettyUsesTwoSpaces) {
    auto v = nlohmann::json::parse(R"({"a":[1,{"b":null}],"c":{},"d":[]})");
    EXPECT_EQ(write_pretty(v),
              "{\n  \"a\": [\n    1,\n    {\n      \"b\": null\n    }\n  ],\n  \"c\": {},\n  \"d\": []\n}");
}

TEST(Write, InvalidUtf8IsReplacedNotThrown) {
    nlohmann::json v = {{"out", std::string("ok\xff\xfe!")}};
    EXPECT_EQ(write_compact(v), "{\"out\":\"ok\xEF\xBF\xBD\xEF\xBF\xBD!\"}");
}

TEST(ObjectWriter, MatchesTheLibraryLayoutInCallOrder) {
    const auto inner = nlohmann::json::parse(R"({"y":[1,2],"x":"t"})");
    nlohmann::ordered_json expected;
    expected["jsonrpc"] = "2.0";
    expected["inner"] = inner;
    expected["empty"] = nlohmann::json::object();

    for (const Layout layout : {Layout::Compact, Layout::Pretty}) {
        std::string out;
        ObjectWriter w(out, layout);
        w.member_text("jsonrpc", "2.0");
        w.member("inner", inner);
        w.member("empty", nlohmann::json::object());
        w.finish();
        EXPECT_EQ(out, write(expected, layout));
    }

    std::string empty;
    ObjectWriter(empty, Layout::Pretty).finish();
    EXPECT_EQ(empty, "{}");
}

// A written reply is shown in the debug log from its text: the layout of the value it reads back to.
TEST(Write, PrettyFromCompactTextIsThePrettyValue) {
    const char* documents[] = {
        R"({"z":[1,{"b":null}],"c":{},"d":[],"a":"x"})",
        R"([[],[[]],{"":{}},-1,2.5,1e300,true,false])",
        R"({"s":"quote\" comma, colon: {brace} [bracket] back\\slash","t":"caf\u00e9\n\u0001"})",
        R"("only a string")",
        "42",
        "[]",
        "{}",
    };
    for (const char* doc : documents) {
        const auto value = nlohmann::ordered_json::parse(doc);
        EXPECT_EQ(pretty_from_compact(write_compact(value)), write_pretty(value)) << doc;
    }
}

}  // namespace
}  // namespace zelkor::json
