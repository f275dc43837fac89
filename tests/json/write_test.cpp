#include "json/write.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>
#include <span>
#include <string>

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

// A string as append_string writes it is the library's, and strings written so order as the texts
// they stand for, escapes and all: a reply's members can be sorted in their written form.
TEST(StringTexts, WrittenAsTheLibraryAndOrderedAsTheirTexts) {
    const std::vector<std::string> texts = {
        "", "a", "ab", "a b", "a\"b", "a\\b", "a\\", "a\"", "a!", "a#", "a[", "a]", "a\x01", "a\x1f", "a\n",
        "a\tb", "a\x7f", "a\xc3\xa9", "\"", "\\", "\\\"", "\"\\", "label \"x\"", "label \"x\\\"\"", "A", "Z", "~",
        std::string("a\0b", 3),
    };
    const auto written = [](std::string_view t) {
        std::string out;
        append_string(out, t);
        return out;
    };
    const auto inner = [](const std::string& w) { return std::string_view(w).substr(1, w.size() - 2); };
    for (const auto& a : texts) {
        SCOPED_TRACE(a);
        const std::string wa = written(a);
        EXPECT_EQ(wa, nlohmann::json(a).dump());
        for (const auto& b : texts) {
            SCOPED_TRACE(b);
            const std::string wb = written(b);
            const int want = std::string_view(a).compare(b);
            const int got = compare_string_texts(inner(wa), inner(wb));
            EXPECT_EQ(want < 0, got < 0);
            EXPECT_EQ(want == 0, got == 0);
        }
    }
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
        const std::string pretty = write_pretty(value);
        EXPECT_EQ(pretty_from_compact(write_compact(value)), pretty) << doc;
        // Its head alone, as write_head gives one: the first max + 1 bytes, and the whole size.
        for (const std::size_t max : {0, 3, 9, 1000}) {
            const WrittenHead head = pretty_head_from_compact(write_compact(value), max);
            EXPECT_EQ(head.head, pretty.substr(0, max + 1)) << doc << " " << max;
            EXPECT_EQ(head.size, pretty.size()) << doc;
        }
        // The same text in pieces cut anywhere (a reply published where its members stand): cut
        // once at every byte, and a byte a piece with empty pieces between, in two groups.
        const std::string compact = write_compact(value);
        std::vector<std::vector<std::string_view>> cuts;
        for (std::size_t at = 0; at <= compact.size(); ++at) {
            cuts.push_back({std::string_view(compact).substr(0, at), std::string_view(compact).substr(at)});
        }
        std::vector<std::string_view> bytes;
        for (std::size_t at = 0; at < compact.size(); ++at) {
            bytes.push_back(std::string_view(compact).substr(at, 1));
            bytes.push_back({});
        }
        cuts.push_back(bytes);
        for (const auto& pieces : cuts) {
            const std::span<const std::string_view> all(pieces);
            const std::span<const std::string_view> groups[] = {all.first(pieces.size() / 2), {},
                                                                all.subspan(pieces.size() / 2)};
            for (const std::size_t max : {3, 1000}) {
                const WrittenHead head = pretty_head_from_compact(groups, max);
                EXPECT_EQ(head.head, pretty.substr(0, max + 1)) << doc << " in " << pieces.size() << " pieces";
                EXPECT_EQ(head.size, pretty.size()) << doc;
            }
        }
    }
}

// A text written with a bound: whole up to it, past it only its beginning is kept, and its size
// is counted all the same.
TEST(StreamWriter, PastItsBoundKeepsTheBeginningAndCountsTheRest) {
    const auto write = [](std::string& out, std::size_t bound) {
        StreamWriter w(out, bound);
        w.begin_array();
        for (int i = 0; i < 3000; ++i) {
            w.begin_object();
            w.key("n");
            w.number(std::int64_t{-i});
            w.key("s");
            w.string(i % 2 ? "quote \" \xff" : "plain");
            w.key("z");
            w.null();
            w.end_object();
        }
        w.begin_string();
        for (int i = 0; i < 3000; ++i) w.string_part(i % 2 ? "a\nb" : "QUJD");
        w.end_string();
        w.end_array();
        return std::pair{w.size(), w.cut()};
    };
    nlohmann::json value = nlohmann::json::array();
    std::string parts;
    for (int i = 0; i < 3000; ++i) {
        value.push_back({{"n", -i}, {"s", i % 2 ? "quote \" \xff" : "plain"}, {"z", nullptr}});
        parts += i % 2 ? "a\nb" : "QUJD";
    }
    value.push_back(parts);
    const std::string whole = write_compact(value);

    std::string unbounded;
    EXPECT_EQ(write(unbounded, whole.size()), std::pair(whole.size(), false));
    EXPECT_EQ(unbounded, whole);

    for (const std::size_t bound : {std::size_t{100}, std::size_t{20000}, whole.size() - 1}) {
        SCOPED_TRACE(bound);
        std::string cut;
        EXPECT_EQ(write(cut, bound), std::pair(whole.size(), true));
        EXPECT_LE(cut.capacity(), StreamWriter::kCutHead + 64) << "no more than the beginning is held";
        EXPECT_EQ(cut, whole.substr(0, cut.size()));
    }
}

}  // namespace
}  // namespace zelkor::json
