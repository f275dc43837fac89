// Scope checks, option 121 and dhcpd.conf; the golden files pass the real `dhcpd -t`.

#include <unistd.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../support/build_paths.hpp"
#include "../support/temp_dir.hpp"

#include "dhcp/config_text.hpp"
#include "utils/command.hpp"

namespace zelkor::dhcp {
namespace {

const std::string kDhcpd = "/usr/sbin/dhcpd";
const std::string kGoldenDir = std::string(ZELKOR_HOST_DIR) + "/../dhcp/golden";

std::string read_golden(const std::string& name) {
    std::ifstream in(kGoldenDir + "/" + name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

DhcpScope scope(std::string start = "192.168.1.100", std::string end = "192.168.1.200") {
    DhcpScope s;
    s.iface = "lan0";
    s.range_start = std::move(start);
    s.range_end = std::move(end);
    return s;
}

template <class F>
DhcpScope scope_with(F change) {
    DhcpScope s = scope();
    change(s);
    return s;
}

TEST(DhcpValidation, FirstFailedCheckIsReported) {
    struct Case {
        std::vector<DhcpScope> scopes;
        std::optional<std::string> problem;
    };
    const std::string rfc3442 =
        "classless_routes must carry a default route (0.0.0.0/0) when gateway is set: a client honouring option 121 "
        "ignores option routers (RFC 3442)";
    auto route = [](std::string net, std::string via) { return ClasslessRoute{std::move(net), std::move(via)}; };
    const Case cases[] = {
        {{scope()}, std::nullopt},
        {{scope_with([](auto& s) { s.iface = ""; })}, "Interface name is empty"},
        {{scope_with([](auto& s) { s.iface = "lan0;x"; })}, "Invalid interface name: lan0;x"},
        {{scope("010.0.0.1", "10.0.0.9")}, "Invalid range_start: 010.0.0.1"},
        {{scope("10.0.0.1", "10.0.0.300")}, "Invalid range_end: 10.0.0.300"},
        {{scope_with([](auto& s) { s.netmask = "255.255.255.0 "; })}, "Invalid netmask: 255.255.255.0 "},
        {{scope_with([](auto& s) { s.netmask = "0.0.0.0"; })}, "Netmask cannot be 0.0.0.0"},
        {{scope_with([](auto& s) { s.netmask = "255.255.255.255"; })}, "Netmask cannot be 255.255.255.255"},
        {{scope_with([](auto& s) { s.netmask = "255.0.255.0"; })}, "Invalid netmask (non-contiguous bits): 255.0.255.0"},
        {{scope_with([](auto& s) { s.gateway = "gw"; })}, "Invalid gateway: gw"},
        {{scope_with([](auto& s) { s.dns = {"1.1.1.1", "dns.example"}; })}, "Invalid dns: dns.example"},
        {{scope_with([](auto& s) { s.static_bindings = {{"00:11:22:33:44", "192.168.1.5"}}; })}, "Invalid MAC: 00:11:22:33:44"},
        {{scope_with([](auto& s) { s.static_bindings = {{"00-11-22-33-44-55", "x"}}; })}, "Invalid MAC: 00-11-22-33-44-55"},
        {{scope_with([](auto& s) { s.static_bindings = {{"0:11:22:33:44:55", "x"}}; })}, "Invalid MAC: 0:11:22:33:44:55"},
        {{scope_with([](auto& s) { s.static_bindings = {{"00:11:22:33:44:5g", "x"}}; })}, "Invalid MAC: 00:11:22:33:44:5g"},
        {{scope_with([](auto& s) { s.static_bindings = {{"0a:1B:2c:3D:4e:5F", "1.2.3"}}; })}, "Invalid static ip: 1.2.3"},
        // Fixed addresses may lie outside the scope.
        {{scope_with([](auto& s) { s.static_bindings = {{"0a:1B:2c:3D:4e:5F", "10.9.9.9"}}; })}, std::nullopt},
        {{scope_with([](auto& s) { s.mtu = 67; })}, "MTU 67 is below the IPv4 minimum of 68"},
        {{scope_with([](auto& s) { s.mtu = 68; })}, std::nullopt},
        {{scope_with([](auto& s) { s.ntp_servers = {"ntp"}; })}, "Invalid ntp server: ntp"},
        {{scope_with([](auto& s) { s.wins_servers = {""}; })}, "Invalid wins server: "},
        {{scope("10.0.0.200", "10.0.0.100")}, "range_start (10.0.0.200) must be <= range_end (10.0.0.100)"},
        {{scope("10.0.0.10", "10.0.1.10")}, "range_start (10.0.0.10) and range_end (10.0.1.10) must be in the same subnet"},
        {{scope_with([](auto& s) {
             s.range_start = "10.0.0.10";
             s.range_end = "10.0.1.10";
             s.netmask = "255.255.254.0";
         })},
         std::nullopt},
        {{scope_with([](auto& s) { s.gateway = "192.168.2.1"; })}, "gateway (192.168.2.1) must be in the same subnet as the scope"},
        {{scope_with([&](auto& s) {
             s.gateway = "192.168.1.1";
             s.classless_routes = {route("10.1.0.0/16", "192.168.1.254")};
         })},
         rfc3442},
        {{scope_with([&](auto& s) { s.classless_routes = {route("10.1.0.0/16", "192.168.1.254")}; })}, std::nullopt},
        {{scope_with([&](auto& s) {
             s.gateway = "192.168.1.1";
             s.classless_routes = {route("10.1.0.0/16", "192.168.1.254"), route("0.0.0.0/0", "192.168.2.1")};
         })},
         "default route gateway (192.168.2.1) must be in the same subnet as the scope"},
        {{scope_with([&](auto& s) { s.classless_routes = {route("10.0.0.0", "192.168.1.1")}; })},
         "Invalid network (expected a.b.c.d/len): 10.0.0.0"},
        // Scopes in order: the first scope's mac before the second scope's netmask.
        {{scope_with([](auto& s) { s.static_bindings = {{"zz", "1.1.1.1"}}; }),
          scope_with([](auto& s) { s.netmask = "1.2.3.4"; })},
         "Invalid MAC: zz"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(validate_dhcp_data(DhcpData{c.scopes}), c.problem) << (c.problem ? *c.problem : "valid");
    }
}

TEST(ClasslessRoutes, CidrAndEncoding) {
    using Cidr = tl::expected<std::pair<std::uint32_t, std::uint8_t>, std::string>;
    const std::pair<const char*, Cidr> cidrs[] = {
        {"10.0.0.0", tl::unexpected(std::string("Invalid network (expected a.b.c.d/len): 10.0.0.0"))},
        {"10.0.0/8", tl::unexpected(std::string("Invalid network address: 10.0.0"))},
        {"10.0.0.0/33", tl::unexpected(std::string("Prefix length out of range: /33"))},
        {"10.0.0.0/300", tl::unexpected(std::string("Invalid prefix length: 300"))},
        {"10.0.0.0/", tl::unexpected(std::string("Invalid prefix length: "))},
        {"10.0.0.0/-8", tl::unexpected(std::string("Invalid prefix length: -8"))},
        {"10.0.0.1/24", tl::unexpected(std::string("Network 10.0.0.1 has host bits set for /24"))},
        {"10.0.0.0/+8", std::pair{0x0a000000u, std::uint8_t{8}}},
        {"10.0.0.0/008", std::pair{0x0a000000u, std::uint8_t{8}}},
        {"0.0.0.0/0", std::pair{0u, std::uint8_t{0}}},
        {"1.0.0.0/0", tl::unexpected(std::string("Network 1.0.0.0 has host bits set for /0"))},
        {"10.0.0.1/32", std::pair{0x0a000001u, std::uint8_t{32}}},
    };
    for (const auto& [text, expected] : cidrs) EXPECT_EQ(parse_cidr(text), expected) << text;

    auto bytes = encode_classless_routes({{"10.1.0.0/16", "192.168.1.1"}, {"0.0.0.0/0", "192.168.1.1"}});
    EXPECT_EQ(bytes, (std::vector<std::uint8_t>{16, 10, 1, 192, 168, 1, 1, 0, 192, 168, 1, 1}));
    EXPECT_EQ(encode_classless_routes({{"10.0.0.0/8", "gw"}}), tl::unexpected(std::string("Invalid gateway: gw")));

    std::vector<ClasslessRoute> many;
    for (int i = 0; i < 50; ++i) many.push_back({fmt::format("10.0.0.{}/32", i), "10.0.0.1"});
    EXPECT_EQ(encode_classless_routes(many),
              tl::unexpected(std::string("Classless routes encode to 450 bytes, the DHCP option limit is 255")));
    many.resize(28);
    EXPECT_EQ(encode_classless_routes(many)->size(), 252u);
}

TEST(DhcpdConfig, Interfaces) {
    auto a = scope(), b = scope(), c = scope();
    b.iface = "lan1";
    EXPECT_EQ(unique_ifaces({a, b, c}), (std::vector<std::string>{"lan0", "lan1"}));
    EXPECT_EQ(render_dhcp_anchor_rules({a, b, c}),
              "pass on lan0 proto udp from any to any port { 67, 68 }\npass on lan1 proto udp from any to any port { 67, 68 }\n");
    EXPECT_EQ(render_dhcp_anchor_rules({}), "");
}

DhcpData full_data() {
    DhcpScope full = scope("192.168.1.100", "192.168.1.200");
    full.lease_time = 3600;
    full.gateway = "192.168.1.1";
    full.dns = {"192.168.1.1", "9.9.9.9"};
    full.static_bindings = {{"00:11:AA:bb:CC:dd", "192.168.1.10"}, {"00:11:22:33:44:55", "192.168.1.11"}};
    full.mtu = 1400;
    full.ntp_servers = {"192.168.1.2"};
    full.wins_servers = {"192.168.1.3"};
    full.classless_routes = {{"0.0.0.0/0", "192.168.1.1"}, {"10.1.0.0/16", "192.168.1.254"}};
    DhcpScope plain = scope("10.20.0.10", "10.20.1.250");
    plain.iface = "lan1";
    plain.netmask = "255.255.254.0";
    DhcpScope mtu_only = scope("172.16.5.10", "172.16.5.20");
    mtu_only.mtu = 1400;
    mtu_only.static_bindings = {{"0a:1B:2c:3D:4e:5F", "172.16.5.5"}};
    return DhcpData{{full, plain, mtu_only}};
}

// What `dhcpd -t` says of a configuration text: its exit code and its messages.
std::pair<int, std::string> dhcpd_test(const std::string& text) {
    testing::TempDir dir;
    const auto conf = dir.write("dhcpd.conf", text);
    const auto leases = dir.write("dhcpd.leases", "");
    auto out = utils::run_command_output({kDhcpd, {"-t", "-cf", conf, "-lf", leases}});
    if (!out) return {-1, "cannot run dhcpd"};
    return {out->code, out->stderr_text + out->stdout_text};
}

void expect_dhcpd_accepts(const std::string& text) {
    if (::access(kDhcpd.c_str(), X_OK) != 0) GTEST_SKIP() << "dhcpd is not installed";
    const auto [code, said] = dhcpd_test(text);
    EXPECT_EQ(code, 0) << said;
}

TEST(DhcpdConfig, GoldenFilesThatRealDhcpdAccepts) {
    const config::DhcpSettings settings{};
    ASSERT_EQ(validate_dhcp_data(full_data()), std::nullopt);
    const std::string full = render_dhcpd_config(settings, full_data());
    EXPECT_EQ(full, read_golden("dhcpd.conf"));
    const std::string empty = render_dhcpd_config(config::DhcpSettings{"/x", 600, 7200}, DhcpData{});
    EXPECT_EQ(empty, read_golden("dhcpd-empty.conf"));
    expect_dhcpd_accepts(full);
    expect_dhcpd_accepts(empty);
}

// dhcpd's lexer is not line based: a line of any length is read whole. What it cannot hold is a
// token or string longer than its buffer (1,500 bytes), and such a file is refused as a whole,
// so an oversized text can never load cut in two. The scope checks keep every text that reaches
// dhcpd.conf to an address, a MAC or an interface name, far below that.
TEST(DhcpdConfig, RealDhcpdRefusesATokenItCannotHoldAndReadsLongLinesWhole) {
    if (::access(kDhcpd.c_str(), X_OK) != 0) GTEST_SKIP() << "dhcpd is not installed";
    const std::string subnet = "authoritative;\nsubnet 10.0.0.0 netmask 255.255.255.0 {\n";
    for (const std::size_t size : {std::size_t{1499}, std::size_t{2048}, std::size_t{10240}}) {
        const std::string text = subnet + "  option domain-name \"" + std::string(size, 'a') + "\";\n}\n";
        const auto [code, said] = dhcpd_test(text);
        if (size < 1500) {
            EXPECT_EQ(code, 0) << said;
        } else {
            EXPECT_NE(code, 0) << size;
            EXPECT_NE(said.find("string constant larger than internal buffer"), std::string::npos) << said;
        }
    }
    const auto [code, said] = dhcpd_test("shared-network " + std::string(2048, 'a') + " {\n" + subnet + "}\n}\n");
    EXPECT_NE(code, 0);
    EXPECT_NE(said.find("token larger than internal buffer"), std::string::npos) << said;

    DhcpScope many = scope();
    for (int i = 0; i < 2000; ++i) many.dns.push_back(fmt::format("10.0.{}.{}", i / 250, i % 250 + 1));
    ASSERT_EQ(validate_dhcp_data(DhcpData{{many}}), std::nullopt);
    const std::string text = render_dhcpd_config(config::DhcpSettings{}, DhcpData{{many}});
    ASSERT_GT(text.size(), std::size_t{20000});
    expect_dhcpd_accepts(text);
}

// Oversized texts are refused before dhcpd.conf, and the refusal repeats only the start of the
// value; a private key sent in a wrong field is never repeated.
TEST(DhcpValidation, OversizedTextsNeverReachDhcpdConfAndTheTextsQuoteThemCut) {
    const std::string big(10240, '1');
    const std::string shown = std::string(128, '1') + "...[10112 more bytes]";
    const std::string key = "-----BEGIN EC PRIVATE KEY-----\nMHcCAQEEIKeyMaterial\n-----END EC PRIVATE KEY-----\n";
    const std::string iface16(16, 'e');
    const struct {
        DhcpScope scope;
        std::string problem;
    } cases[] = {
        {scope_with([&](auto& s) { s.iface = iface16; }), "Interface name too long"},
        {scope_with([&](auto& s) { s.range_start = big; }), "Invalid range_start: " + shown},
        {scope_with([&](auto& s) { s.range_end = key; }), "Invalid range_end: [private key withheld]"},
        {scope_with([&](auto& s) { s.netmask = big; }), "Invalid netmask: " + shown},
        {scope_with([&](auto& s) { s.gateway = big; }), "Invalid gateway: " + shown},
        {scope_with([&](auto& s) { s.dns = {"10.0.0.1", big}; }), "Invalid dns: " + shown},
        {scope_with([&](auto& s) { s.static_bindings = {{big, "10.0.0.1"}}; }), "Invalid MAC: " + shown},
        {scope_with([&](auto& s) { s.static_bindings = {{key, "10.0.0.1"}}; }), "Invalid MAC: [private key withheld]"},
        {scope_with([&](auto& s) { s.static_bindings = {{"00:11:22:33:44:55", big}}; }), "Invalid static ip: " + shown},
        {scope_with([&](auto& s) { s.ntp_servers = {"10.0.0.1\n}\nsubnet"}; }), "Invalid ntp server: 10.0.0.1\n}\nsubnet"},
        {scope_with([&](auto& s) { s.wins_servers = {big}; }), "Invalid wins server: " + shown},
        {scope_with([&](auto& s) { s.classless_routes = {{"0.0.0.0/0", big}}; }), "Invalid gateway: " + shown},
        {scope_with([&](auto& s) { s.classless_routes = {{big, "10.0.0.1"}}; }),
         "Invalid network (expected a.b.c.d/len): " + shown},
        {scope_with([&](auto& s) { s.classless_routes = {{big + "/8", "10.0.0.1"}}; }), "Invalid network address: " + shown},
        {scope_with([&](auto& s) { s.classless_routes = {{"10.0.0.0/" + key, "10.0.0.1"}}; }),
         "Invalid prefix length: [private key withheld]"},
    };
    for (const auto& c : cases) EXPECT_EQ(validate_dhcp_data(DhcpData{{c.scope}}), c.problem);
}

}  // namespace
}  // namespace zelkor::dhcp
