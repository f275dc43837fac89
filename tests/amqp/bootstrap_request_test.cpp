#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "amqp/connection.hpp"

namespace zelkor::amqp {
namespace {

TEST(BootstrapRequest, EncodesCompactJsonInDeclaredOrder) {
    struct Case {
        BootstrapRequest request;
        const char* expected;
    };
    const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    const Case cases[] = {
        {{"2.0", id, "bootstrap", {"edge-1", 0x01020003, 0}},
         R"({"jsonrpc":"2.0","id":"0f8fad5b-d9cb-469f-a165-70867728950e","method":"bootstrap",)"
         R"("params":{"edge_id":"edge-1","base_version":16908291,"ctrl_version":0}})"},
        {{"2.0", id, "bootstrap", {"a\"b\\c\n\xC3\xA9", 4294967295u, 1}},
         R"({"jsonrpc":"2.0","id":"0f8fad5b-d9cb-469f-a165-70867728950e","method":"bootstrap",)"
         R"("params":{"edge_id":"a\"b\\c\n)" "\xC3\xA9" R"(","base_version":4294967295,"ctrl_version":1}})"},
        {{"2.0", id, "bootstrap", {"", 0, 0}},
         R"({"jsonrpc":"2.0","id":"0f8fad5b-d9cb-469f-a165-70867728950e","method":"bootstrap",)"
         R"("params":{"edge_id":"","base_version":0,"ctrl_version":0}})"},
    };
    for (const auto& c : cases) {
        std::string buffer;
        ASSERT_TRUE(encode_bootstrap_request(c.request, buffer));
        EXPECT_EQ(buffer, c.expected);
    }
}

TEST(BootstrapRequest, AppendsToTheBuffer) {
    std::string buffer = "prefix:";
    ASSERT_TRUE(encode_bootstrap_request(make_bootstrap_request("E", 1, 2), buffer));
    EXPECT_EQ(buffer.rfind("prefix:{\"jsonrpc\":\"2.0\",\"id\":\"", 0), 0u);
}

TEST(BootstrapRequest, RefusesTextThatIsNotUtf8) {
    std::string buffer;
    const auto st = encode_bootstrap_request(make_bootstrap_request("edge-\xFF", 0, 0), buffer);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message.find("Failed to encode the bootstrap request"), std::string::npos);
}

TEST(BootstrapRequest, IdsAreFreshLowerCaseVersion4Uuids) {
    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const auto request = make_bootstrap_request("E", 7, 8);
        EXPECT_TRUE(std::regex_match(request.id, form)) << request.id;
        EXPECT_EQ(request.jsonrpc, "2.0");
        EXPECT_EQ(request.method, "bootstrap");
        EXPECT_EQ(request.params.edge_id, "E");
        EXPECT_EQ(request.params.base_version, 7u);
        EXPECT_EQ(request.params.ctrl_version, 8u);
        seen.insert(request.id);
    }
    EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace zelkor::amqp
