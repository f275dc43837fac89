#include "json/write.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace zelkor::json
