// A secret field's value never shows in a reading error, whatever its type: the CARP password,
// a certificate's private key and the WAF's TLS key, in the object and the array form, on the
// request road and on the LKG road.

#include <functional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ha/records.hpp"
#include "json/parse.hpp"
#include "lb/model/records.hpp"
#include "utils/secret_text.hpp"
#include "waf/records.hpp"

namespace zelkor::json {
namespace {

constexpr const char* kNumber = "918273645546372819";

// The reading error for `text` read by `reader`, "<read>" when it reads; read in place as the
// request's text, the same.
template <class Reader>
std::string error_reading(const std::string& text, Reader reader) {
    const auto value = parse(text);
    if (!value) return "bad test JSON: " + value.error();
    const auto read = reader(*value);
    const std::string outcome = read ? std::string("<read>") : read.error();
    const auto in_place = reader(TextValue(text));
    EXPECT_EQ(in_place ? std::string("<read>") : in_place.error(), outcome) << "read as text: " << text;
    return outcome;
}

std::string ha_error(const std::string& vhid) {
    return error_reading(R"({"incarnation": 1, "failover_mode": "PREEMPTIVE", "pfsync": {"syncdev": "em2"},
        "carp": [)" + vhid + "]}",
                         [](const auto& v) { return ha::DeployHaParams::from_json(v); });
}
std::string carp_pass(const std::string& pass) {
    return ha_error(R"({"vhid": 1, "iface": "em0", "vip": "10.0.0.10/24", "advskew": 0, "pass": )" + pass + "}");
}
std::string lb_error(const std::string& certificate) {
    return error_reading(R"({"incarnation": 1, "certificates": [)" + certificate + "]}",
                         [](const auto& v) { return lb::deserialize_deploy_lb_params(v); });
}
std::string waf_error(const std::string& tls) {
    return error_reading(R"({"incarnation": 1, "mode": "detect", "sites": [{"iface": "lan0",
        "listen": {"addr": "192.0.2.1", "port": 80}, "backend": {"addr": "10.0.0.9", "port": 8080}, "tls": )" +
                             tls + "}]}",
                         [](const auto& v) { return waf::DeployWafParams::from_json(v); });
}
// The LKG road reads text in document order and adds the position.
std::string lkg_error(const std::string& certificate) {
    const auto read = lb::parse_lb_data(R"({"certificates": [)" + certificate + "]}");
    return read ? std::string("<read>") : read.error();
}

TEST(SecretFields, ReadingErrorsNameTheKindOfValueButNeverTheValue) {
    const std::string n = kNumber;
    const struct {
        const char* name;
        std::string error;
        std::string expected;
    } cases[] = {
        {"CARP pass as integer", carp_pass(n), "invalid type: integer, expected a string"},
        {"CARP pass as negative integer", carp_pass("-" + n), "invalid type: integer, expected a string"},
        {"CARP pass as float", carp_pass(n + ".5"), "invalid type: floating point, expected a string"},
        {"CARP pass as bool", carp_pass("true"), "invalid type: boolean, expected a string"},
        {"CARP pass as array", carp_pass("[" + n + "]"), "invalid type: sequence, expected a string"},
        {"CARP pass as map", carp_pass(R"({"p": ")" + n + R"("})"), "invalid type: map, expected a string"},
        {"CARP vhid array", ha_error(R"([1, "em0", "10.0.0.10/24", )" + n + ", 0, 1]"),
         "invalid type: integer, expected a string"},
        {"certificate key as integer", lb_error(R"({"id": "c1", "pem_encoded": "x", "private_key": )" + n + "}"),
         "invalid type: integer, expected a string"},
        {"certificate array", lb_error(R"(["c1", "x", )" + n + "]"), "invalid type: integer, expected a string"},
        {"WAF TLS key as integer",
         waf_error(R"({"port": 443, "certificate": {"pem_encoded": "x"}, "private_key": )" + n + "}"),
         "invalid type: integer, expected a string"},
        {"WAF TLS array", waf_error(R"([443, ["x"], false])"), "invalid type: boolean, expected a string"},
        {"LKG certificate key", lkg_error(R"({"id": "c1", "pem_encoded": "x", "private_key": )" + n + "}"),
         "invalid type: integer, expected a string at line 1 column 84"},
        {"LKG certificate key as bool", lkg_error(R"(["c1", "x", true])"),
         "invalid type: boolean, expected a string at line 1 column 34"},
        // The fields beside them keep showing what they got.
        {"CARP iface", ha_error(R"({"vhid": 1, "iface": )" + n + "}"),
         "invalid type: integer `918273645546372819`, expected a string"},
        {"CARP vhid", ha_error(R"([true, "em0", "10.0.0.10/24", "p", 0, 1])"),
         "invalid type: boolean `true`, expected u8"},
        {"certificate id", lb_error(R"({"id": )" + n + "}"), "invalid type: integer `918273645546372819`, expected a string"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error, c.expected) << c.name;
}

TEST(SecretFields, SecretKeysInAnyLetterCase) {
    for (const char* key : {"pass", "Pass", "PASS", "private_key", "Private_Key", "password", "PassWord", "passwd",
                            "Secret"}) {
        EXPECT_TRUE(utils::is_secret_key(key)) << key;
    }
    for (const char* key : {"passive", "pas", "private", "key", "passwords", "secrets", ""}) {
        EXPECT_FALSE(utils::is_secret_key(key)) << key;
    }
}

}  // namespace
}  // namespace zelkor::json
