#include "config/config.hpp"

#include <gtest/gtest.h>

#include "../support/temp_dir.hpp"

namespace zelkor::config {
namespace {

class LoadConfig : public ::testing::Test {
protected:
    testing::TempDir dir;

    CliArgs args(const std::string& ini) {
        CliArgs a;
        a.uuid_path = dir.write("UUID", "  edge-1234 \n");
        a.config_path = dir.write("zelkor-edge.config", ini);
        a.base_version_path = dir.file("base_version");
        a.ctrl_version_path = dir.file("ctrl_version");
        return a;
    }
};

constexpr const char* kAmqp = "[AMQP]\nHost = 10.0.0.1\nUser = edge\nPassword = secret\nVhost = prod\n";

TEST_F(LoadConfig, DefaultsAndBuiltUrl) {
    const auto cfg = load_config(args(kAmqp));
    ASSERT_TRUE(cfg) << cfg.error().message;
    EXPECT_EQ(cfg->uuid, "edge-1234");
    EXPECT_EQ(cfg->amqp_url, "amqp://edge:secret@10.0.0.1/prod");
    EXPECT_EQ(cfg->log_level, "info");
    EXPECT_EQ(cfg->db_path, "/var/db");
    EXPECT_EQ(cfg->dns_iface, "lan0");
    EXPECT_EQ(cfg->dns_port, 5300);
    EXPECT_EQ(cfg->dns_cache_size, 1000u);
    EXPECT_EQ(cfg->dhcp_lease_file, "/var/db/dhcpd/dhcpd.leases");
    EXPECT_EQ(cfg->dhcp_default_lease_time, 43200u);
    EXPECT_EQ(cfg->dhcp_max_lease_time, 86400u);
    EXPECT_EQ(cfg->max_reply_bytes, 33554432u);
    EXPECT_EQ(cfg->base_version, 0u);
    EXPECT_EQ(cfg->ctrl_version, 0u);
}

TEST_F(LoadConfig, UrlPartsArePercentEncoded) {
    const auto cfg = load_config(args("[AMQP]\nHost = h:5672\nUser = a b\nPassword = p@ss/w:rd\nVhost = /\n"));
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->amqp_url, "amqp://a%20b:p%40ss%2Fw%3Ard@h:5672/%2F");
    EXPECT_EQ(mask_amqp_url(cfg->amqp_url), "amqp://a%20b:********@h:5672/%2F");
}

TEST_F(LoadConfig, MissingAmqpKeys) {
    struct Case {
        const char* ini;
        const char* message;
    };
    const Case cases[] = {
        {"[AMQP]\n", "Missing AMQP Host"},
        {"[AMQP]\nHost\nUser=u\nPassword=p\nVhost=v\n", "Missing AMQP Host"},
        {"[AMQP]\nHost=h\n", "Missing AMQP User"},
        {"[AMQP]\nHost=h\nUser=u\n", "Missing AMQP Password"},
        {"[AMQP]\nHost=h\nUser=u\nPassword=p\n", "Missing AMQP Vhost"},
        {"[LOG]\nlevel=debug\n", "Missing AMQP Host"},
    };
    for (const auto& c : cases) {
        const auto cfg = load_config(args(c.ini));
        ASSERT_FALSE(cfg) << c.ini;
        EXPECT_EQ(cfg.error().message, c.message) << c.ini;
    }
}

TEST_F(LoadConfig, UrlOptionSkipsAmqpSection) {
    auto a = args("[LOG]\nlevel = warn\n");
    a.amqp_url = "amqp://u:p@h/v";
    const auto cfg = load_config(a);
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->amqp_url, "amqp://u:p@h/v");
    EXPECT_EQ(cfg->log_level, "warn");
}

TEST_F(LoadConfig, LogLevelSources) {
    struct Case {
        std::string ini;
        std::optional<std::string> option;
        std::string expected;
    };
    const Case cases[] = {
        {std::string(kAmqp), std::nullopt, "info"},
        {std::string(kAmqp) + "[LOG]\n", std::nullopt, "info"},
        {std::string(kAmqp) + "[LOG]\nlevel = Debug\n", std::nullopt, "Debug"},
        {std::string(kAmqp) + "[LOG]\nlevel =\n", std::nullopt, ""},
        {std::string(kAmqp) + "[LOG]\nlevel = debug\n", "trace", "trace"},
        {std::string(kAmqp) + "[LOG]\nlevel = debug\n", "", ""},
    };
    for (const auto& c : cases) {
        auto a = args(c.ini);
        a.log_level = c.option;
        const auto cfg = load_config(a);
        ASSERT_TRUE(cfg);
        EXPECT_EQ(cfg->log_level, c.expected) << c.ini;
    }
}

TEST_F(LoadConfig, NumbersFallBackToDefaults) {
    struct Case {
        const char* value;
        std::uint16_t port;
    };
    const Case cases[] = {{"70000", 5300}, {"-1", 5300}, {"53x", 5300}, {"", 5300}, {"+", 5300},
                          {"53   ; comment", 53}, {"+53", 53}, {"0", 0}, {"65535", 65535}, {"5 3", 5300}};
    for (const auto& c : cases) {
        const auto cfg = load_config(args(std::string(kAmqp) + "[dns]\nPORT = " + c.value + "\n"));
        ASSERT_TRUE(cfg);
        EXPECT_EQ(cfg->dns_port, c.port) << c.value;
    }
    const auto cfg = load_config(args(std::string(kAmqp) +
                                      "max_reply_bytes = 18446744073709551615\n"
                                      "[DHCP]\nlease_file = /tmp/l\ndefault_lease_time = 4294967296\nmax_lease_time=60\n"
                                      "[DNS]\niface = lan1\ncache_size = 0\n"));
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->max_reply_bytes, 18446744073709551615ull);
    EXPECT_EQ(cfg->dhcp_lease_file, "/tmp/l");
    EXPECT_EQ(cfg->dhcp_default_lease_time, 43200u);
    EXPECT_EQ(cfg->dhcp_max_lease_time, 60u);
    EXPECT_EQ(cfg->dns_iface, "lan1");
    EXPECT_EQ(cfg->dns_cache_size, 0u);
}

TEST_F(LoadConfig, UuidFileErrors) {
    auto a = args(kAmqp);
    a.uuid_path = dir.file("missing");
    auto cfg = load_config(a);
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().message, "Failed to read file " + dir.file("missing"));
    EXPECT_EQ(cfg.error().causes, std::vector<std::string>{"No such file or directory (os error 2)"});

    a.uuid_path = dir.write("blank", " \n\t\xc2\xa0\n");
    cfg = load_config(a);
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().message, "UUID file " + dir.file("blank") + " is empty");
}

TEST_F(LoadConfig, MissingConfigFile) {
    auto a = args(kAmqp);
    a.config_path = dir.file("absent.config");
    const auto cfg = load_config(a);
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().message, "Failed to load config " + a.config_path);
    ASSERT_EQ(cfg.error().causes.size(), 1u);
    EXPECT_EQ(cfg.error().causes[0], "couldn't read " + a.config_path + ": No such file or directory (os error 2)");
}

TEST(ReadVersionFile, PacksAndRejects) {
    testing::TempDir dir;
    struct Case {
        const char* text;
        std::optional<std::uint32_t> packed;
    };
    const Case cases[] = {
        {"1.2.3", (1u << 24) | (2u << 16) | 3u},
        {"1.2.3.9", (1u << 24) | (2u << 16) | 3u},
        {"  1.2.3\n", (1u << 24) | (2u << 16) | 3u},
        {"+1.+2.+3", (1u << 24) | (2u << 16) | 3u},
        {"255.255.65535", 4294967295u},
        {"256.0.0", std::nullopt},
        {"0.256.0", std::nullopt},
        {"0.0.65536", std::nullopt},
        {"1.2", std::nullopt},
        {"1.2.x", std::nullopt},
        {"1..3", std::nullopt},
        {"", std::nullopt},
        {"-1.2.3", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto path = dir.write("version", c.text);
        const auto v = read_version_file(path);
        if (c.packed) {
            ASSERT_TRUE(v) << c.text;
            EXPECT_EQ(*v, *c.packed) << c.text;
        } else {
            ASSERT_FALSE(v) << c.text;
            EXPECT_EQ(v.error().message, "File " + path + " contains invalid version: " + c.text);
        }
    }
    EXPECT_EQ(read_version_file(dir.file("absent")), 0u);
}

TEST(MaskAmqpUrl, HidesWholePassword) {
    struct Case {
        const char* url;
        const char* masked;
    };
    const Case cases[] = {
        {"amqp://user:secret@host:5672/vhost", "amqp://user:********@host:5672/vhost"},
        {"amqp://user:a:b@c@host/v", "amqp://user:********@host/v"},
        {"amqp://user:@host/v", "amqp://user:********@host/v"},
        {"user:pw@host", "user:********@host"},
        {"amqp://user@host/v", "amqp://user@host/v"},
        {"amqp://host/v", "amqp://host/v"},
        {"amqp://host:5672/v", "amqp://host:5672/v"},
    };
    for (const auto& c : cases) EXPECT_EQ(mask_amqp_url(c.url), c.masked) << c.url;
}

TEST(CommandLine, OptionsDefaultsAndExits) {
    auto parsed = parse_command_line({"zelkor-edge-daemon"});
    ASSERT_TRUE(std::holds_alternative<CliArgs>(parsed));
    const auto& d = std::get<CliArgs>(parsed);
    EXPECT_EQ(d.amqp_url, std::nullopt);
    EXPECT_EQ(d.config_path, "/usr/local/etc/zelkor-edge.config");
    EXPECT_EQ(d.db_path, "/var/db");
    EXPECT_EQ(d.log_level, std::nullopt);
    EXPECT_EQ(d.uuid_path, "/UUID");
    EXPECT_EQ(d.base_version_path, "/etc/edge_base_version");
    EXPECT_EQ(d.ctrl_version_path, "/usr/local/etc/edge_daemon_version");

    parsed = parse_command_line({"zelkor-edge-daemon", "-u", "amqp://x", "--config=/c", "-d", "/db", "-l", "",
                                 "--uuid-path", "/u", "--base-version-path", "/b", "--ctrl-version-path=/v"});
    ASSERT_TRUE(std::holds_alternative<CliArgs>(parsed));
    const auto& a = std::get<CliArgs>(parsed);
    EXPECT_EQ(a.amqp_url, "amqp://x");
    EXPECT_EQ(a.config_path, "/c");
    EXPECT_EQ(a.db_path, "/db");
    EXPECT_EQ(a.log_level, "");
    EXPECT_EQ(a.uuid_path, "/u");
    EXPECT_EQ(a.base_version_path, "/b");
    EXPECT_EQ(a.ctrl_version_path, "/v");

    const std::vector<std::vector<std::string>> bad = {
        {"zelkor-edge-daemon", "--bogus"},
        {"zelkor-edge-daemon", "-c"},
        {"zelkor-edge-daemon", "extra"},
        {"zelkor-edge-daemon", "-c", "/x\xff"},
        {"zelkor-edge-daemon", "--version"},
    };
    for (const auto& argv : bad) {
        auto r = parse_command_line(argv);
        ASSERT_TRUE(std::holds_alternative<CliExit>(r)) << argv.back();
        EXPECT_EQ(std::get<CliExit>(r).code, 2) << argv.back();
        EXPECT_FALSE(std::get<CliExit>(r).err.empty());
    }

    auto help = parse_command_line({"zelkor-edge-daemon", "--help"});
    ASSERT_TRUE(std::holds_alternative<CliExit>(help));
    EXPECT_EQ(std::get<CliExit>(help).code, 0);
    for (const char* word : {"AMQP_URL", "CONFIG_PATH", "DB_PATH", "LOG_LEVEL", "UUID_PATH", "BASE_VERSION_PATH",
                             "CTRL_VERSION_PATH", "/usr/local/etc/zelkor-edge.config", "/etc/edge_base_version"}) {
        EXPECT_NE(std::get<CliExit>(help).out.find(word), std::string::npos) << word;
    }
}

TEST(CommandLine, IgnoresEnvironment) {
    ::setenv("CONFIG_PATH", "/from/env", 1);
    ::setenv("AMQP_URL", "amqp://env", 1);
    const auto parsed = parse_command_line({"zelkor-edge-daemon"});
    ::unsetenv("CONFIG_PATH");
    ::unsetenv("AMQP_URL");
    const auto& a = std::get<CliArgs>(parsed);
    EXPECT_EQ(a.config_path, "/usr/local/etc/zelkor-edge.config");
    EXPECT_EQ(a.amqp_url, std::nullopt);
}

}  // namespace
}  // namespace zelkor::config
