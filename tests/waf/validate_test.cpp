#include "waf/validate.hpp"

#include <fmt/format.h>

#include <gtest/gtest.h>

namespace zelkor::waf {
namespace {

WafSite site(std::string iface, std::string listen, std::uint16_t port, std::string backend = "10.0.0.5",
             std::uint16_t backend_port = 80) {
    return WafSite{std::move(iface), {std::move(listen), port}, std::nullopt, {std::move(backend), backend_port}};
}

WafSite with_tls(WafSite s, std::uint16_t port, std::string cert = "CERT", std::string key = "KEY") {
    s.tls = WafTls{port, {std::move(cert)}, std::move(key)};
    return s;
}

std::string outcome(const WafData& d) { return validate_waf(d).value_or("<ok>"); }

TEST(ValidateWaf, WorkerProcesses) {
    struct Case {
        const char* value;
        bool ok;
    };
    const Case cases[] = {
        {"auto", true}, {"4", true},   {"+4", true},   {"0004", true},  {"65535", true}, {"", false},
        {"+", false},   {"-", false},  {"-4", false},  {"0", false},    {"65536", false}, {" 4", false},
        {"four", false}, {"Auto", false}, {"4 ", false}, {"++4", false},
    };
    for (const auto& c : cases) {
        WafData d;
        d.worker_processes = c.value;
        const std::string expected = std::string("worker_processes must be \"auto\" or a positive number, got \"") +
                                     c.value + "\"";
        EXPECT_EQ(outcome(d), c.ok ? "<ok>" : expected) << '"' << c.value << '"';
    }
    WafData quoted;
    quoted.worker_processes = "a\"b\\c\n";
    EXPECT_EQ(outcome(quoted), R"(worker_processes must be "auto" or a positive number, got "a\"b\\c\n")");
}

TEST(ValidateWaf, WorkerProcessesFitOneNginxParameter) {
    WafData d;
    d.worker_processes = std::string(4093, '0') + "2";
    EXPECT_EQ(outcome(d), "<ok>");
    d.worker_processes = std::string(4094, '0') + "2";
    EXPECT_EQ(outcome(d), "worker_processes must be \"auto\" or a positive number, got \"" + std::string(128, '0') +
                              "...[3967 more bytes]\"");
}

// The refused value is quoted cut short, and a private key sent in its place is not repeated.
TEST(ValidateWaf, RefusedWorkerProcessesIsQuotedCut) {
    WafData d;
    d.worker_processes = "-----BEGIN PRIVATE KEY-----\nMIIEsecret\n-----END PRIVATE KEY-----\n";
    EXPECT_EQ(outcome(d), R"(worker_processes must be "auto" or a positive number, got "[private key withheld]")");
    d.worker_processes = std::string(300, 'x');
    EXPECT_EQ(outcome(d), "worker_processes must be \"auto\" or a positive number, got \"" + std::string(128, 'x') +
                              "...[172 more bytes]\"");
}

// nginx forks every worker it is told to, each with the whole rule set: a count is held to the
// host's processors, "auto" is nginx's own.
TEST(CheckWorkerCount, AtMostTheProcessorsOfTheHost) {
    struct Case {
        const char* value;
        unsigned cpus;
        bool ok;
    };
    const Case cases[] = {
        {"auto", 1, true},   {"1", 1, true},    {"4", 4, true},      {"+4", 4, true},   {"0004", 4, true},
        {"5", 4, false},     {"2", 1, false},   {"65535", 8, false}, {"65535", 0, true}, {"8", 0, true},
        {"65535", 65535, true},
    };
    for (const auto& c : cases) {
        WafData d;
        d.worker_processes = c.value;
        ASSERT_EQ(validate_waf(d), std::nullopt) << c.value;
        const std::string refused = fmt::format(
            "worker_processes must be \"auto\" or at most the {} processors of this host, got \"{}\"", c.cpus, c.value);
        EXPECT_EQ(check_worker_count(d, c.cpus).value_or("<ok>"), c.ok ? "<ok>" : refused) << c.value << " on " << c.cpus;
    }
    WafData padded;
    padded.worker_processes = std::string(4000, '0') + "9";
    EXPECT_EQ(check_worker_count(padded, 8),
              "worker_processes must be \"auto\" or at most the 8 processors of this host, got \"" + std::string(128, '0') +
                  "...[3873 more bytes]\"");
}

TEST(ValidateWaf, FirstProblemWins) {
    struct Case {
        const char* name;
        WafData data;
        const char* error;
    };
    auto data = [](std::vector<WafSite> sites, std::uint8_t pl = 1, std::string wp = "auto") {
        WafData d;
        d.paranoia_level = pl;
        d.worker_processes = std::move(wp);
        d.sites = std::move(sites);
        return d;
    };
    const WafSite ok = site("em0", "203.0.113.10", 80);
    std::vector<WafSite> sixty_four(64, ok), sixty_five(65, ok);
    for (std::size_t i = 0; i < sixty_five.size(); ++i) sixty_five[i].listen.port = static_cast<std::uint16_t>(1 + i);
    for (std::size_t i = 0; i < sixty_four.size(); ++i) sixty_four[i].listen.port = static_cast<std::uint16_t>(1 + i);

    const Case cases[] = {
        {"no sites", data({}), "<ok>"},
        {"paranoia 0", data({}, 0), "paranoia_level must be in 1..4, got 0"},
        {"paranoia 5", data({ok}, 5), "paranoia_level must be in 1..4, got 5"},
        {"paranoia 4", data({ok}, 4), "<ok>"},
        {"paranoia before workers", data({}, 9, "x"), "paranoia_level must be in 1..4, got 9"},
        {"64 sites", data(sixty_four), "<ok>"},
        {"65 sites", data(sixty_five), "too many sites: 65 ( max 64 )"},
        {"bad iface", data({ok, site("", "bad", 80)}), "site 1: Interface name is empty"},
        {"long iface", data({site("em0123456789abcd", "203.0.113.10", 80)}), "site 0: Interface name too long"},
        {"iface chars", data({site("em0;x", "203.0.113.10", 80)}), "site 0: Invalid interface name: em0;x"},
        {"listen addr", data({site("em0", "203.0.113.010", 80)}), "site 0 listen: invalid IP address: 203.0.113.010"},
        {"listen v6", data({site("em0", "2001:db8::1", 80)}),
         "site 0 listen: IPv6 address 2001:db8::1 is not supported, only IPv4"},
        {"listen bracketed", data({site("em0", "[2001:db8::1]", 80)}),
         "site 0 listen: invalid IP address: [2001:db8::1]"},
        {"listen port", data({site("em0", "203.0.113.10", 0)}), "site 0 listen: port must be non-zero"},
        {"backend addr", data({site("em0", "203.0.113.10", 80, "backend.lan")}),
         "site 0 backend: invalid IP address: backend.lan"},
        {"backend v6", data({site("em0", "203.0.113.10", 80, "fe80::1")}),
         "site 0 backend: IPv6 address fe80::1 is not supported, only IPv4"},
        {"backend port", data({site("em0", "203.0.113.10", 80, "10.0.0.5", 0)}), "site 0 backend: port must be non-zero"},
        {"tls port", data({with_tls(ok, 0)}), "site 0 tls: port must be non-zero"},
        {"blank cert", data({with_tls(ok, 443, " \n\t\n")}), "site 0 tls: empty certificate"},
        {"blank key", data({with_tls(ok, 443, "CERT", "\n \n")}), "site 0 tls: empty private_key"},
        {"same endpoint other iface", data({ok, site("em1", "203.0.113.10", 80)}), "<ok>"},
        {"same endpoint other text", data({ok, site("em0", "203.0.113.10", 81), site("em0", "203.0.113.11", 80)}),
         "<ok>"},
        {"duplicate listen", data({ok, site("em1", "203.0.113.10", 80), site("em0", "203.0.113.10", 80)}),
         "site 2: duplicate listen endpoint 203.0.113.10:80 on em0"},
        {"tls equals listen", data({with_tls(ok, 80)}), "site 0: tls.port 80 equals listen.port on em0"},
        {"tls on another's listen", data({ok, with_tls(site("em0", "203.0.113.10", 8443), 80)}),
         "site 1: duplicate tls endpoint 203.0.113.10:80 on em0"},
        {"listen on another's tls", data({with_tls(ok, 443), site("em0", "203.0.113.10", 443)}),
         "site 1: duplicate listen endpoint 203.0.113.10:443 on em0"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.data), c.error) << c.name;
}

// An address is the one unchecked text a refusal repeats: cut short, and never a private key.
TEST(ValidateWaf, RefusedAddressIsQuotedCut) {
    WafData d;
    d.sites = {site("em0", std::string(300, '1'), 80)};
    EXPECT_EQ(outcome(d), "site 0 listen: invalid IP address: " + std::string(128, '1') + "...[172 more bytes]");
    d.sites = {site("em0", "203.0.113.10", 80, "-----BEGIN RSA PRIVATE KEY-----\nMIIsecret\n-----END RSA PRIVATE KEY-----")};
    EXPECT_EQ(outcome(d), "site 0 backend: invalid IP address: [private key withheld]");
}

}  // namespace
}  // namespace zelkor::waf
