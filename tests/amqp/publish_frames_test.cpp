#include "amqp/publish_frames.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace zelkor::amqp {
namespace {

using namespace std::string_literals;

TEST(PublishFrames, MethodHeaderAndBodyInOneBuffer) {
    PublishFrame p;
    p.channel = 1;
    p.routing_key = "rq";
    p.correlation_id = "c";
    p.body = "hi";
    std::string out = "x";  // appended to, never replaced
    ASSERT_TRUE(encode_publish(p, 131072, out));
    const std::string expected =
        "x"s
        // basic.publish on channel 1: ticket 0, exchange "", routing key "rq", no flags
        "\x01\x00\x01\x00\x00\x00\x0b"s "\x00\x3c\x00\x28\x00\x00\x00\x02rq\x00"s "\xce"s
        // content header: class 60, weight 0, body size 2, correlation-id "c"
        "\x02\x00\x01\x00\x00\x00\x10"s "\x00\x3c\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x04\x00\x01" "c"s "\xce"s
        // the body
        "\x03\x00\x01\x00\x00\x00\x02hi\xce"s;
    EXPECT_EQ(out, expected);
}

TEST(PublishFrames, FlagsAndBothPropertiesInTheirOrder) {
    PublishFrame p;
    p.channel = 2;
    p.exchange = "ex";
    p.mandatory = true;
    p.immediate = true;
    p.correlation_id = "";
    p.reply_to = "r";
    std::string out;
    ASSERT_TRUE(encode_publish(p, 4096, out));
    // No body frame for an empty body.
    EXPECT_EQ(out.substr(7, 9), "\x00\x3c\x00\x28\x00\x00\x02\x65\x78"s);
    EXPECT_EQ(out[7 + 10], '\x03');  // mandatory | immediate, after the empty routing key
    const std::string header = out.substr(out.size() - 25);
    EXPECT_EQ(header, "\x02\x00\x02\x00\x00\x00\x11"s "\x00\x3c\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x06\x00"s
                      "\x00\x01r\xce"s);
}

TEST(PublishFrames, BodySplitAtTheFrameLimit) {
    PublishFrame p;
    p.body = "abcde";
    std::string out;
    ASSERT_TRUE(encode_publish(p, 10, out));  // two body bytes per frame
    EXPECT_EQ(out.substr(out.size() - 29),
              "\x03\x00\x00\x00\x00\x00\x02" "ab\xce"s "\x03\x00\x00\x00\x00\x00\x02" "cd\xce"s
              "\x03\x00\x00\x00\x00\x00\x01" "e\xce"s);
}

// A large body leaves a slice at a time: slices of whole frames give the same bytes as the whole.
TEST(PublishFrames, InSlicesTheSameFramesAsWhole) {
    PublishFrame p;
    p.channel = 3;
    p.routing_key = "reply_queue";
    p.correlation_id = "c";
    const std::string body = "abcdefghijklmnopq";  // eight frames of two bytes and one of one
    p.body = body;
    std::string whole;
    ASSERT_TRUE(encode_publish(p, 10, whole));
    std::string sliced;
    ASSERT_TRUE(encode_publish_head(p, 10, sliced));
    for (std::size_t at = 0; at < body.size(); at += 6) {
        encode_body_frames(p.channel, std::string_view(body).substr(at, 6), 10, sliced);
    }
    EXPECT_EQ(sliced, whole);
}

// A body in parts (a head, a text several replies share, in one piece or in many, a tail) gives
// the frames of the body joined, sliced anywhere, whatever parts or pieces are empty and wherever
// one ends within a frame.
TEST(PublishFrames, InPartsTheSameFramesAsJoined) {
    struct Case {
        std::string head;
        std::vector<std::string> pieces;
        std::string tail;
    };
    std::vector<Case> cases = {
        {"{\"id\":", {"abcdefghijklmnopq"}, "}"},
        {"", {"abcdefghijklmnopq"}, ""},
        {"h", {}, "t"},
        {"h", {""}, "t"},
        {"", {}, "abc"},
        {"abcde", {"f"}, ""},
        {"{", {"a", "bc", "", "def", "g", "", "", "hijklmn", "o"}, "}"},
        {"", {"", "a", "", "b", "", "c", ""}, ""},
        {"", {"", ""}, ""},
        {"hh", {"", "p", "q", "r", "s", "t", "u", "v"}, ""},
        {"", {"xy", "zw", "uv"}, "t"},
    };
    // Many pieces of every length up to a few frames, the empty one among them.
    Case many{"[", {}, "]"};
    for (int i = 0; i < 3000; ++i) many.pieces.emplace_back(static_cast<std::size_t>(i % 7), static_cast<char>('a' + i % 26));
    cases.push_back(std::move(many));
    for (const auto& c : cases) {
        std::string shared;
        for (const auto& piece : c.pieces) shared += piece + "/";
        if (shared.size() > 64) shared = std::to_string(c.pieces.size()) + " pieces";
        for (const std::size_t slice : {2u, 4u, 6u, 100u}) {  // whole frames of two bytes each
            SCOPED_TRACE(c.head + "|" + shared + "|" + c.tail + " slice " + std::to_string(slice));
            std::string joined = c.head;
            for (const auto& piece : c.pieces) joined += piece;
            joined += c.tail;
            PublishFrame p;
            p.channel = 4;
            p.routing_key = "reply_queue";
            p.correlation_id = "c";
            p.body = joined;
            std::string whole;
            ASSERT_TRUE(encode_publish(p, 10, whole));

            const std::string_view head[] = {c.head};
            const std::vector<std::string_view> pieces(c.pieces.begin(), c.pieces.end());
            const std::string_view tail[] = {c.tail};
            const BodyCursor::Group groups[] = {head, pieces, tail};
            BodyCursor body(groups);
            p.body = {};
            p.body_size = joined.size();
            std::string in_parts;
            ASSERT_TRUE(encode_publish_head(p, 10, in_parts));
            for (std::size_t at = 0; at < joined.size(); at += slice) {
                encode_body_frames(p.channel, body, std::min(slice, joined.size() - at), 10, in_parts);
            }
            EXPECT_EQ(in_parts, whole);
            const std::size_t at_end = in_parts.size();
            encode_body_frames(p.channel, body, slice, 10, in_parts);
            EXPECT_EQ(in_parts.size(), at_end) << "past its end a body gives no frame";
        }
    }
}

TEST(PublishFrames, RefusesWhatAShortStringCannotHold) {
    const std::string long_text(256, 'q');
    for (int field = 0; field < 4; ++field) {
        PublishFrame p;
        if (field == 0) p.exchange = long_text;
        if (field == 1) p.routing_key = long_text;
        if (field == 2) p.correlation_id = long_text;
        if (field == 3) p.reply_to = long_text;
        std::string out = "kept";
        EXPECT_FALSE(encode_publish(p, 131072, out)) << field;
        EXPECT_EQ(out, "kept");
    }
    PublishFrame p;
    std::string out;
    EXPECT_FALSE(encode_publish(p, 8, out));
}

}  // namespace
}  // namespace zelkor::amqp
