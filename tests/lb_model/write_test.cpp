// The pretty LKG form: a golden file for a configuration that uses every record, the layout
// rules, and the LKG file itself.

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../support/build_paths.hpp"
#include "../support/lb_builders.hpp"
#include "../support/log_capture.hpp"
#include "../support/moved_aside.hpp"
#include "../support/temp_dir.hpp"
#include "lb/model/lkg.hpp"
#include "lb/model/records.hpp"

namespace zelkor::lb {
namespace {

using builders::ip;

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Every record, every optional both present and absent somewhere, odd texts and addresses.
LbData full_configuration() {
    LbData d;
    d.enabled = false;
    d.certificates = {
        {"site", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n",
         "-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----\n"},
        {"ca", "line\tfeed\"quote\\back\x01 caf\xC3\xA9 a/b \x7f", std::nullopt},
    };
    VirtualServer web;
    web.id = "web";
    web.ip_address = ip("2001:db8:0:0:1:0:0:1");
    web.ports = {"80", "443"};
    web.profile = Profile{ProfileType::Http, 30, XForwardedFor::Replace, true};
    web.pool = "p1";
    web.max_concurrent_connections = 1000;
    web.ssl = SslConfig{SslMode::EndToEnd, "site", {"site", "ca"}, TlsVersion::Tls1_3,
                        ServerSsl{VerifyMode::Required, "ca", SniMode::Fixed, "web1"}};
    web.persistence = Persistence{PersistenceType::Cookie, std::nullopt, "SRV", CookieMode::Insert};
    Action redirect{ActionType::Redirect, std::nullopt, 301, "https://example.com/", std::nullopt, std::nullopt};
    web.rules = {L7Rule{RulePhase::Forwarding,
                        MatchStrategy::All,
                        {Match{MatchType::Header, "Host", MatchOp::Regex, "^a", false, true}},
                        {Action{ActionType::SelectPool, "p2", {}, {}, {}, {}}, redirect}},
                 L7Rule{RulePhase::Access, MatchStrategy::Any, {}, {}}};
    VirtualServer udp;
    udp.id = "dns";
    udp.ip_address = ip("10.0.0.1");
    udp.ports = {"53"};
    udp.profile.type = ProfileType::FastUdp;
    udp.pool = "p2";
    udp.enabled = false;
    d.virtual_servers = {web, udp};

    Pool p1;
    p1.id = "p1";
    p1.algorithm = PoolAlgorithm::WeightedLeastConnection;
    p1.min_active_members = 2;
    p1.snat = Snat{SnatType::IpPool, {ip("::ffff:10.0.0.1")}};
    p1.members = {Member{ip("10.0.1.1"), 8080, 10, true, AdminState::GracefulDisabled}, Member{ip("::1"), 8081}};
    p1.monitor = Monitor{MonitorType::Https, 1, 2, 3, 4, "HEAD", "/health", std::vector<std::uint32_t>{200, 204},
                         8443, std::nullopt, std::nullopt, 5};
    Pool p2;
    p2.id = "p2";
    p2.algorithm = PoolAlgorithm::IpHash;
    Monitor udp_monitor;
    udp_monitor.type = MonitorType::Udp;
    udp_monitor.send = "ping";
    udp_monitor.receive = "pong";
    p2.monitor = udp_monitor;
    d.pools = {p1, p2};
    return d;
}

const std::string golden_path = std::string(ZELKOR_HOST_DIR) + "/../lb_model/lkg_golden.json";

TEST(LbWrite, GoldenFile) {
    const std::string written = serialize_lb_data(full_configuration());
    EXPECT_EQ(written, read_file(golden_path));
    // The LKG road reads it back to the same record, and writing that again gives the same bytes.
    auto read = parse_lb_data(written);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, full_configuration());
    EXPECT_EQ(serialize_lb_data(*read), written);
}

TEST(LbWrite, DefaultConfigurationIsSixLines) {
    EXPECT_EQ(serialize_lb_data(LbData{}),
              "{\n  \"enabled\": true,\n  \"certificates\": [],\n  \"virtual_servers\": [],\n  \"pools\": []\n}");
}

TEST(LbLkg, SaveWritesOwnerOnlyFileAndReadsBack) {
    testing::TempDir dir;
    testing::LogCapture logs;
    const std::string path = dir.file("last-known-good-lb.json");
    ASSERT_TRUE(save_lb_lkg(full_configuration(), path));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(read_file(path), serialize_lb_data(full_configuration()));
    // Logged as a step of the apply path, under its target.
    EXPECT_THAT(logs.events(), ::testing::Contains(testing::LogEvent{"zelkor_edge_daemon::lb::apply", spdlog::level::info,
                                                                     "LB LKG saved to " + path}));

    auto read = read_lb_lkg(path);
    ASSERT_TRUE(read) << read.error();
    ASSERT_TRUE(*read);
    EXPECT_EQ(**read, full_configuration());

    // Saving again replaces the file whole.
    ASSERT_TRUE(save_lb_lkg(LbData{}, path));
    EXPECT_EQ(**read_lb_lkg(path), LbData{});
}

TEST(LbLkg, ReadErrors) {
    testing::TempDir dir;
    auto missing = read_lb_lkg(dir.file("none.json"));
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);

    // A directory there would be in the way for good: it goes aside, and there is no LKG.
    const std::string directory_at = dir.file("directory.json");
    std::filesystem::create_directory(directory_at);
    auto directory = read_lb_lkg(directory_at);
    ASSERT_TRUE(directory) << directory.error();
    EXPECT_FALSE(*directory);
    EXPECT_FALSE(std::filesystem::exists(directory_at));

    // Nor is text that is no UTF-8, which the daemon never writes.
    const std::string not_text = dir.write("not-text.json", "{\"enabled\": true, \"caf\xe9\": 1}");
    auto bytes = read_lb_lkg(not_text);
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_FALSE(*bytes);
    EXPECT_EQ(testing::moved_aside(not_text).size(), 1u);

    const std::string bad = dir.write("bad.json", "{\n  \"enabled\": true\n}\n{}");
    auto parsed = read_lb_lkg(bad);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), "Failed to parse " + bad + ": trailing characters at line 4 column 1");

    const std::string empty = dir.write("empty.json", "");
    EXPECT_EQ(read_lb_lkg(empty).error(), "Failed to parse " + empty + ": EOF while parsing a value at line 1 column 0");
}

}  // namespace
}  // namespace zelkor::lb
