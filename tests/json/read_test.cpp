#include "json/read.hpp"

#include <gtest/gtest.h>

#include "json/ipv4.hpp"
#include "json/parse.hpp"
#include "json/pull.hpp"

// Small records that exercise every rule of the generic reader.
namespace demo {

enum class Color { Red, Green, Blue };
enum class Mode { Fast, Safe };

struct Inner {
    std::string a;
    std::uint8_t b = 0;
    friend bool operator==(const Inner&, const Inner&) = default;
};

struct Strict {
    std::uint64_t id = 0;                      // required
    std::optional<std::string> label;          // optional
    bool on = true;                            // defaulted
    std::string kind;                          // required, after a defaulted field
    std::vector<Inner> items;                  // defaulted
    std::map<std::string, std::uint16_t> ports;
    std::optional<Color> color;
    friend bool operator==(const Strict&, const Strict&) = default;
};

struct Loose {
    std::string name;
    Mode mode = Mode::Fast;
    friend bool operator==(const Loose&, const Loose&) = default;
};

struct Addr {
    zelkor::json::Ipv4Address address;
    std::optional<std::uint8_t> prefix;
};

}  // namespace demo

namespace zelkor::json {

template <>
struct EnumTraits<demo::Color> {
    static constexpr std::array<std::string_view, 3> names{"red", "green", "blue"};
};
template <>
struct EnumTraits<demo::Mode> {
    static constexpr std::array<std::string_view, 2> names{"FAST", "SAFE"};
};
template <>
struct RecordTraits<demo::Inner> {
    static constexpr std::string_view name = "Inner";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr std::tuple fields{required("a", &demo::Inner::a), required("b", &demo::Inner::b)};
};
template <>
struct RecordTraits<demo::Strict> {
    using R = demo::Strict;
    static constexpr std::string_view name = "Strict";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr std::tuple fields{
        required("id", &R::id), field("label", &R::label), field("on", &R::on),     required("kind", &R::kind),
        field("items", &R::items), field("ports", &R::ports), field("color", &R::color),
    };
};
template <>
struct RecordTraits<demo::Loose> {
    static constexpr std::string_view name = "Loose";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Skip;
    static constexpr std::tuple fields{required("name", &demo::Loose::name), field("mode", &demo::Loose::mode)};
};
template <>
struct RecordTraits<demo::Addr> {
    static constexpr std::string_view name = "Addr";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr std::tuple fields{required("address", &demo::Addr::address),
                                       field("prefix", &demo::Addr::prefix)};
};

namespace {

nlohmann::json J(const char* text) { return *parse(text); }

// The outcome of reading `text` as a parsed value; read in place as text, it must be the same.
template <class T>
std::string error_of(const char* text) {
    auto r = read<T>(J(text));
    const std::string outcome = r ? std::string("<ok>") : r.error();
    auto t = read<T>(TextValue(text));
    EXPECT_EQ(t ? std::string("<ok>") : t.error(), outcome) << "read as text: " << text;
    if constexpr (std::equality_comparable<T>) {
        if (r && t) {
            EXPECT_EQ(*t, *r) << "read as text: " << text;
        }
    }
    return outcome;
}

struct ErrorCase {
    const char* json;
    const char* error;
};

TEST(RecordReader, ObjectFormDefaultsAndOptionals) {
    auto r = read<demo::Strict>(J(R"({"id": 7, "kind": "k", "label": null})"));
    ASSERT_TRUE(r) << r.error();
    demo::Strict expected;
    expected.id = 7;
    expected.kind = "k";
    EXPECT_EQ(*r, expected);

    auto full = read<demo::Strict>(J(
        R"({"id": 1, "kind": "k", "label": "L", "on": false, "items": [{"a": "x", "b": 2}, ["y", 3]],
            "ports": {"z": 1, "a": 2}, "color": {"blue": null}})"));
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(full->label, "L");
    EXPECT_FALSE(full->on);
    EXPECT_EQ(full->items, (std::vector<demo::Inner>{{"x", 2}, {"y", 3}}));
    EXPECT_EQ(full->ports.begin()->first, "a");
    EXPECT_EQ(full->color, demo::Color::Blue);
}

TEST(RecordReader, ObjectFormErrors) {
    const ErrorCase cases[] = {
        {R"("x")", "invalid type: string \"x\", expected struct Strict"},
        {"5", "invalid type: integer `5`, expected struct Strict"},
        {"null", "invalid type: null, expected struct Strict"},
        {"{}", "missing field `id`"},
        {R"({"kind": "k"})", "missing field `id`"},
        {R"({"id": 1})", "missing field `kind`"},
        // type failures come before missing fields, keys in byte order
        {R"({"on": 1})", "invalid type: integer `1`, expected a boolean"},
        {R"({"kind": 5, "id": "x"})", "invalid type: string \"x\", expected u64"},
        {R"({"id": 1, "kind": "k", "zzz": 1})", "unknown field `zzz`, expected one of `id`, `label`, `on`, `kind`, "
                                                "`items`, `ports`, `color`"},
        {R"({"aaa": 1})", "unknown field `aaa`, expected one of `id`, `label`, `on`, `kind`, `items`, `ports`, "
                          "`color`"},
        {R"({"id": 1, "kind": "k", "on": null})", "invalid type: null, expected a boolean"},
        {R"({"id": 1, "kind": "k", "items": null})", "invalid type: null, expected a sequence"},
        {R"({"id": 1, "kind": "k", "items": {}})", "invalid type: map, expected a sequence"},
        {R"({"id": 1, "kind": "k", "ports": []})", "invalid type: sequence, expected a map"},
        {R"({"id": 1, "kind": "k", "ports": {"p": 65536}})", "invalid value: integer `65536`, expected u16"},
        {R"({"id": 1, "kind": "k", "items": [{"a": "x"}]})", "missing field `b`"},
        {R"({"id": 1, "kind": "k", "items": [{"a": "x", "b": 1, "c": 0}]})", "unknown field `c`, expected `a` or `b`"},
        {R"({"id": 1, "kind": "k", "items": [5]})", "invalid type: integer `5`, expected struct Inner"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of<demo::Strict>(c.json), c.error) << c.json;
}

TEST(RecordReader, UnsignedIntegers) {
    const ErrorCase cases[] = {
        {R"(["a", 256])", "invalid value: integer `256`, expected u8"},
        {R"(["a", -1])", "invalid value: integer `-1`, expected u8"},
        {R"(["a", 1.0])", "invalid type: floating point `1.0`, expected u8"},
        {R"(["a", 1e2])", "invalid type: floating point `100.0`, expected u8"},
        {R"(["a", "1"])", "invalid type: string \"1\", expected u8"},
        {R"(["a", true])", "invalid type: boolean `true`, expected u8"},
        {R"(["a", null])", "invalid type: null, expected u8"},
        {R"(["a", 255])", "<ok>"},
        {R"(["a", 0])", "<ok>"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of<demo::Inner>(c.json), c.error) << c.json;

    EXPECT_EQ(error_of<demo::Strict>(R"({"id": 18446744073709551615, "kind": ""})"), "<ok>");
    EXPECT_EQ(error_of<demo::Strict>(R"({"id": 18446744073709551616, "kind": ""})"),
              "invalid type: floating point `1.8446744073709552e19`, expected u64");
    EXPECT_EQ(error_of<demo::Strict>(R"({"id": -9223372036854775808, "kind": ""})"),
              "invalid value: integer `-9223372036854775808`, expected u64");
}

TEST(RecordReader, ArrayForm) {
    auto r = read<demo::Strict>(J(R"([3, null, false, "k"])"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->id, 3u);
    EXPECT_FALSE(r->label);
    EXPECT_FALSE(r->on);
    EXPECT_EQ(r->kind, "k");

    const ErrorCase cases[] = {
        {"[]", "invalid length 0, expected struct Strict with 7 elements"},
        // the defaulted fields between are passed over: the position is that of `kind`
        {"[3]", "invalid length 3, expected struct Strict with 7 elements"},
        {R"([3, "l", true])", "invalid length 3, expected struct Strict with 7 elements"},
        {R"([3, null, true, "k", [], {}, null, 8])", "invalid length 8, expected fewer elements in array"},
        // element errors come before the surplus
        {R"([3, null, true, "k", [], {}, 1, 8])", "invalid type: integer `1`, expected string or map"},
        {R"(["3"])", "invalid type: string \"3\", expected u64"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of<demo::Strict>(c.json), c.error) << c.json;
}

TEST(RecordReader, StringOrMapEnums) {
    const ErrorCase cases[] = {
        {R"({"name": "n", "mode": "SAFE"})", "<ok>"},
        {R"({"name": "n", "mode": {"SAFE": null}})", "<ok>"},
        {R"({"name": "n", "mode": {"SAFE": 1}})", "invalid type: integer `1`, expected unit"},
        {R"({"name": "n", "mode": {"SAFE": {}}})", "invalid type: map, expected unit"},
        {R"({"name": "n", "mode": {}})", "invalid value: map, expected map with a single key"},
        {R"({"name": "n", "mode": {"FAST": null, "SAFE": null}})", "invalid value: map, expected map with a single key"},
        {R"({"name": "n", "mode": 5})", "invalid type: integer `5`, expected string or map"},
        {R"({"name": "n", "mode": null})", "invalid type: null, expected string or map"},
        {R"({"name": "n", "mode": "safe"})", "unknown variant `safe`, expected `FAST` or `SAFE`"},
        // the name is checked before the value under it
        {R"({"name": "n", "mode": {"slow": 5}})", "unknown variant `slow`, expected `FAST` or `SAFE`"},
        {R"({"name": "n", "mode": ""})", "unknown variant ``, expected `FAST` or `SAFE`"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of<demo::Loose>(c.json), c.error) << c.json;
    EXPECT_EQ(error_of<demo::Strict>(R"({"id": 1, "kind": "", "color": "pink"})"),
              "unknown variant `pink`, expected one of `red`, `green`, `blue`");
}

// A value read in place from its text visits an object's members as the parsed value holds them:
// in byte order of the keys (escapes decoded), the last of repeated keys, whatever the layout.
TEST(RecordReader, TextIsReadAsItsParsedValue) {
    const ErrorCase cases[] = {
        {R"({"kind": "k", "id": 1, "id": "x"})", "invalid type: string \"x\", expected u64"},
        {R"({"id": "x", "kind": "k", "id": 1})", "<ok>"},
        {R"({"kind": 5, "zzz": 1, "id": 1})", "invalid type: integer `5`, expected a string"},
        {R"({"i\u0064": 1, "kind": "\u006b", "ports": {"b\"": 1, "b": 2, "b\"": 3}})", "<ok>"},
        {R"({"id": 1, "kind": "k", "ports": {"z": 1, "a": 65536, "a": 2, "y": -1}})",
         "invalid value: integer `-1`, expected u16"},
        {" \n{ \"id\" :\t-0 ,\r\n \"kind\":\"\\\"\" , \"items\" : [ [ \"a\" , 1 ] , { \"b\":2,\"a\":\"]}\"} ] } \n",
         "<ok>"},
        {R"({"id": 1, "kind": "k", "items": [["a", 1], {"a": "[{\"", "b": 1.5}]})",
         "invalid type: floating point `1.5`, expected u8"},
        {R"({"id": 1, "kind": "k", "color": {"blue": null, "blue": 1}})", "invalid type: integer `1`, expected unit"},
        {R"({"id": 1, "kind": "k", "color": {"red": null, "red": null}})", "<ok>"},
        {R"({"id": 1, "kind": "k", "label": "\ud83d\ude00 \u00e9\n"})", "<ok>"},
        {R"({"kind": "\\", "label": "a\\\\", "id": "\"\\"})", "invalid type: string \"\\\"\\\\\", expected u64"},
        // A byte order mark before the text is passed over, as the parser passes over it.
        {"\xEF\xBB\xBF{\"id\": 1, \"kind\": \"k\"}", "<ok>"},
        {"\xEF\xBB\xBF \n{\"kind\": 5, \"id\": 1}", "invalid type: integer `5`, expected a string"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of<demo::Strict>(c.json), c.error) << c.json;
}

// However often a key repeats, and whether it is written with escapes or without, the last
// value counts, as in the parsed value.
TEST(RecordReader, RepeatedKeysOfAnyCountKeepTheLast) {
    for (const int repeats : {1, 63, 64, 65, 1000}) {
        SCOPED_TRACE(repeats);
        std::string ports;
        std::string text = R"({"kind": "k", )";
        for (int i = 0; i < repeats; ++i) {
            text += R"("id": "x", "i\u0064": )" + std::to_string(i) + ", ";
            ports += R"("p)" + std::to_string(i % 7) + R"(": )" + std::to_string(i) + R"(, "\u0070)" +
                     std::to_string(i % 5) + R"(": 1, )";
        }
        text += R"("ports": {)" + ports + R"("z": 0}, "label": null, "label": "l"})";
        EXPECT_EQ(error_of<demo::Strict>(text.c_str()), "<ok>");
        const auto r = read<demo::Strict>(TextValue(text));
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->id, static_cast<std::uint64_t>(repeats - 1));
        EXPECT_EQ(r->ports.size(), std::min(repeats, 7) + 1u);
        EXPECT_EQ(r->label, "l");
    }
    // The last written with escapes, after the same key without.
    EXPECT_EQ(error_of<demo::Strict>(R"({"kind": "k", "id": 1, "i\u0064": "x"})"),
              "invalid type: string \"x\", expected u64");
}

// Texts the daemon wrote itself, read in document order, may open with a byte order mark too.
TEST(PullReader, PassesOverAByteOrderMark) {
    const auto r = read_text<demo::Loose>("\xEF\xBB\xBF{\"name\": \"n\", \"mode\": \"SAFE\"}");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->name, "n");
    EXPECT_EQ(r->mode, demo::Mode::Safe);
    EXPECT_EQ(read_text<demo::Loose>("\xEF\xBB\xBF").error(), "EOF while parsing a value at line 1 column 3");
    EXPECT_FALSE(read_text<demo::Loose>("\xEF\xBB\xBF\xEF\xBB\xBF{\"name\": \"n\"}"));
}

TEST(RecordReader, SkippedKeysAreNotRead) {
    auto r = read<demo::Loose>(J(R"({"name": "n", "extra": {"deep": [1, null]}, "Name": 5})"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->name, "n");
    EXPECT_EQ(r->mode, demo::Mode::Fast);
}

TEST(RecordReader, Ipv4Addresses) {
    const ErrorCase cases[] = {
        {R"({"address": "10.0.0.1"})", "<ok>"},
        {R"({"address": "255.255.255.255", "prefix": 32})", "<ok>"},
        {R"({"address": "0.0.0.0"})", "<ok>"},
        {R"({"address": "10.0.0.256"})", "invalid IPv4 address syntax"},
        {R"({"address": "10.0.0.01"})", "invalid IPv4 address syntax"},
        {R"({"address": "10.0.0"})", "invalid IPv4 address syntax"},
        {R"({"address": "10.0.0.1.2"})", "invalid IPv4 address syntax"},
        {R"({"address": " 10.0.0.1"})", "invalid IPv4 address syntax"},
        {R"({"address": "10.0.0.1/24"})", "invalid IPv4 address syntax"},
        {R"({"address": "::1"})", "invalid IPv4 address syntax"},
        {R"({"address": ""})", "invalid IPv4 address syntax"},
        {R"({"address": 167772161})", "invalid type: integer `167772161`, expected IPv4 address"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of<demo::Addr>(c.json), c.error) << c.json;
    EXPECT_EQ(read<demo::Addr>(J(R"({"address": "192.168.1.20"})"))->address.to_string(), "192.168.1.20");
}

// ---- flattened params ----

struct Params {
    std::uint64_t incarnation = 0;
    demo::Strict rest;
};

template <class V>
std::string flattened_outcome(const V& v) {
    ReadContext cx;
    Params p;
    return read_flattened(v, "DeployDemoParams", "incarnation", p.incarnation, p.rest, cx) ? "<ok>" : cx.error();
}

// As a parsed value, and the same read in place as text.
std::string flattened_error(const char* text) {
    const std::string outcome = flattened_outcome(J(text));
    EXPECT_EQ(flattened_outcome(TextValue(text)), outcome) << "read as text: " << text;
    return outcome;
}

TEST(FlattenedReader, TakesOneMemberThenReadsTheRest) {
    ReadContext cx;
    Params p;
    ASSERT_TRUE(read_flattened(J(R"({"incarnation": 4, "id": 1, "kind": "k", "unknown": 1})"), "DeployDemoParams",
                               "incarnation", p.incarnation, p.rest, cx))
        << cx.error();
    EXPECT_EQ(p.incarnation, 4u);
    EXPECT_EQ(p.rest.kind, "k");

    const ErrorCase cases[] = {
        {"[]", "invalid type: sequence, expected struct DeployDemoParams"},
        {"{}", "missing field `incarnation`"},
        // the taken member is checked before any other value is looked at
        {R"({"id": "bad"})", "missing field `incarnation`"},
        {R"({"incarnation": -1, "id": "bad"})", "invalid value: integer `-1`, expected u64"},
        {R"({"incarnation": "1"})", "invalid type: string \"1\", expected u64"},
        {R"({"incarnation": 1})", "missing field `id`"},
        {R"({"incarnation": 1, "id": 1, "kind": "k", "items": [["a", 1, 2]]})",
         "invalid length 3, expected 2 elements in sequence"},
        {R"({"incarnation": 1, "id": 1, "kind": "k", "items": [["a"]]})",
         "invalid length 1, expected struct Inner with 2 elements"},
        // set-aside members take an empty object for a unit value
        {R"({"incarnation": 1, "id": 1, "kind": "k", "color": {"red": {}}})", "<ok>"},
        {R"({"incarnation": 1, "id": 1, "kind": "k", "color": {"red": {"x": 1}}})", "invalid type: map, expected unit"},
    };
    for (const auto& c : cases) EXPECT_EQ(flattened_error(c.json), c.error) << c.json;
}

TEST(FlattenedReader, RepeatedMembersOfAWalkAreDuplicates) {
    const auto one = nlohmann::json(1);
    const auto text = nlohmann::json("k");
    struct Case {
        MemberList<nlohmann::json> members;
        const char* error;
    };
    const Case cases[] = {
        {{{"incarnation", &one}, {"incarnation", &one}}, "duplicate field `incarnation`"},
        {{{"incarnation", &one}, {"id", &one}, {"kind", &text}, {"id", &one}}, "duplicate field `id`"},
        {{{"id", &one}, {"kind", &text}, {"incarnation", &one}}, "<ok>"},
    };
    for (const auto& c : cases) {
        ReadContext cx;
        Params p;
        const bool ok = read_flattened_members(c.members, "incarnation", p.incarnation, p.rest, cx);
        EXPECT_EQ(ok ? std::string("<ok>") : cx.error(), c.error);
    }
}

TEST(RecordWriter, WritesFieldsInDeclaredOrder) {
    demo::Strict s;
    s.id = 2;
    s.kind = "k";
    s.items = {{"a", 1}};
    s.color = demo::Color::Green;
    EXPECT_EQ(write_value(s).dump(),
              R"({"id":2,"label":null,"on":true,"kind":"k","items":[{"a":"a","b":1}],"ports":{},"color":"green"})");
    auto back = read<demo::Strict>(nlohmann::json::parse(write_value(s).dump()));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s);
}

}  // namespace
}  // namespace zelkor::json
