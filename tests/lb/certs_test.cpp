// Names and contents of the load balancer's certificate and crt-list files.

#include "lb/certs.hpp"

#include <gtest/gtest.h>

namespace zelkor::lb {
namespace {

constexpr std::string_view kCert = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";

TEST(LbCertFiles, CertificateContentPutsTheKeyFirstOnItsOwnLines) {
    const struct {
        std::optional<std::string> key;
        std::string content;
    } cases[] = {
        {std::nullopt, std::string(kCert)},
        {"KEY\n", "KEY\n" + std::string(kCert)},
        {"KEY", "KEY\n" + std::string(kCert)},
        {"", "\n" + std::string(kCert)},
        {"KEY\r\n", "KEY\r\n" + std::string(kCert)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cert_file_content(Certificate{"c1", std::string(kCert), c.key}), c.content) << c.key.value_or("<none>");
    }
}

TEST(LbCertFiles, CrtListNamesTheDefaultCertificateFirst) {
    const SslConfig ssl{SslMode::Termination, "main", {"b", "a"}, TlsVersion::Tls1_2, std::nullopt};
    EXPECT_EQ(crt_list_content("/base", ssl), "/base/certs/main.pem\n/base/certs/b.pem\n/base/certs/a.pem\n");
}

// What the clean-up of each directory may judge: a name with a key is removed unless the key is
// wanted; a name without one is never touched.
TEST(LbCertFiles, FileKeys) {
    using Key = std::optional<std::string_view>;
    const struct {
        std::string_view name;
        Key pem;
        Key crt_list;
    } cases[] = {
        {"c1.pem", "c1", std::nullopt},
        {"c1.pem.tmp", "c1", std::nullopt},
        {".pem", "", std::nullopt},
        {"c1.pem.bak", std::nullopt, std::nullopt},
        {"c1.crt", std::nullopt, std::nullopt},
        {"crt-list-vs1.txt", std::nullopt, "vs1"},
        {"crt-list-.txt", std::nullopt, ""},
        {"crt-list-a.pem", "crt-list-a", std::nullopt},
        {"crt-list-vs1.txt.tmp", std::nullopt, std::nullopt},
        {"crt-list.txt", std::nullopt, std::nullopt},
        {"crt-list-", std::nullopt, std::nullopt},
        {"notes.txt", std::nullopt, std::nullopt},
        {"certs", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pem_file_key(c.name), c.pem) << c.name;
        EXPECT_EQ(crt_list_file_key(c.name), c.crt_list) << c.name;
    }
}

}  // namespace
}  // namespace zelkor::lb
