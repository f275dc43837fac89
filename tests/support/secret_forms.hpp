#pragma once
// Requests carrying a secret in each form the readers accept (and some they refuse), for
// checking that no log line shows it.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelkor::testing {

inline const std::string kSecretKey =
    "-----BEGIN PRIVATE KEY-----\nMIIEvSecretKeyMaterialThatMustNeverBeLogged0123456789\n-----END PRIVATE KEY-----\n";
inline const std::string kSecretKeyMark = "SecretKeyMaterialThatMustNeverBeLogged";
inline const std::string kCarpPassword = "carp-S3cret-Passw0rd";
inline const std::string kCertificate =
    "-----BEGIN CERTIFICATE-----\nMIIBpublicCertificate\n-----END CERTIFICATE-----\n";

struct SecretForm {
    const char* name;
    const char* method;
    nlohmann::json params;
    std::string secret;  // what must not show
    std::string kept;    // a neighbouring plain value that still shows
};

inline std::vector<SecretForm> secret_forms() {
    using J = nlohmann::json;
    const auto lb = [](J certificate) {
        return J{{"incarnation", 1}, {"enabled", true}, {"certificates", J::array({std::move(certificate)})},
                 {"virtual_servers", J::array()}, {"pools", J::array()}};
    };
    const auto waf = [](J site) {
        return J{{"incarnation", 1}, {"mode", "detect"}, {"sites", J::array({std::move(site)})}};
    };
    const auto ha = [](J vhid) {
        return J{{"incarnation", 1},
                 {"failover_mode", "PREEMPTIVE"},
                 {"pfsync", {{"syncdev", "em1"}}},
                 {"carp", J::array({std::move(vhid)})},
                 {"uplink_track", J::array()}};
    };
    const J listen = {{"addr", "192.0.2.1"}, {"port", 80}};
    const J backend = {{"addr", "10.0.0.9"}, {"port", 8080}};
    const auto site = [&](J tls) {
        return J{{"iface", "lan0"}, {"listen", listen}, {"tls", std::move(tls)}, {"backend", backend}};
    };
    return {
        {"certificate object", "edge-deploy-lb",
         lb({{"id", "c1"}, {"pem_encoded", kCertificate}, {"private_key", kSecretKey}}), kSecretKeyMark, "c1"},
        {"certificate array", "edge-deploy-lb", lb(J::array({"c1", kCertificate, kSecretKey})), kSecretKeyMark,
         "c1"},
        {"certificate array, plain-text key", "edge-deploy-lb", lb(J::array({"c1", kCertificate, "hunter2-key"})),
         "hunter2-key", "c1"},
        {"key inside pem_encoded", "edge-deploy-lb", lb({{"id", "c1"}, {"pem_encoded", kCertificate + kSecretKey}}),
         kSecretKeyMark, "c1"},
        {"certificate array in the wrong order", "edge-deploy-lb", lb(J::array({kSecretKey, kCertificate, "c1"})),
         kSecretKeyMark, "MIIBpublicCertificate"},
        {"WAF TLS object", "edge-deploy-waf",
         waf(site({{"port", 443}, {"certificate", {{"pem_encoded", kCertificate}}}, {"private_key", kSecretKey}})),
         kSecretKeyMark, "lan0"},
        {"WAF TLS array", "edge-deploy-waf", waf(site(J::array({443, J::array({kCertificate}), "hunter2-key"}))),
         "hunter2-key", "lan0"},
        {"WAF site array", "edge-deploy-waf",
         waf(J::array({"lan0", listen, J::array({443, J::array({kCertificate}), "hunter2-key"}), backend})),
         "hunter2-key", "lan0"},
        {"CARP vhid object", "edge-deploy-ha",
         ha({{"vhid", 10}, {"iface", "em0"}, {"vip", "203.0.113.10/24"}, {"pass", kCarpPassword}, {"advskew", 100},
             {"advbase", 2}}),
         kCarpPassword, "em0"},
        {"CARP vhid array", "edge-deploy-ha", ha(J::array({10, "em0", "203.0.113.10/24", kCarpPassword, 100, 2})),
         kCarpPassword, "em0"},
        {"CARP password under \"password\"", "edge-deploy-ha",
         ha({{"vhid", 10}, {"iface", "em0"}, {"vip", "203.0.113.10/24"}, {"password", kCarpPassword}}), kCarpPassword,
         "em0"},
        {"CARP password under \"Passwd\" and \"SECRET\"", "edge-deploy-ha",
         ha({{"vhid", 10}, {"iface", "em0"}, {"Passwd", kCarpPassword}, {"SECRET", {{"v", kCarpPassword}}}}),
         kCarpPassword, "em0"},
        {"CARP vhid array refused (bad vhid)", "edge-deploy-ha",
         ha(J::array({0, "em0", "203.0.113.10/24", kCarpPassword, 100, 2})), kCarpPassword, "em0"},
    };
}

}  // namespace zelkor::testing
