#include "pf/legacy.hpp"

#include <gtest/gtest.h>

#include "fakes.hpp"
#include "pf/system_conf.hpp"
#include "pf/targets.hpp"

namespace zelkor::pf {
namespace {

using testing::LogCapture;
using testing::read_file;
using testing::TempDir;
using testing::texts;

FwRuleData fw(std::string action, std::string direction = "in", std::optional<std::string> proto = std::nullopt) {
    FwRuleData r;
    r.action = std::move(action);
    r.direction = std::move(direction);
    r.iface = "em0";
    r.from = "0.0.0.0/0";
    r.to = "any";
    r.proto = std::move(proto);
    return r;
}

// Base nat rule with a fixed target and nat_at, so each expected line shows both addresses; with
// no proto, the RDR and NO_RDR forms print "inet" instead of a proto clause.
NatRuleData nat(std::string action, std::optional<std::string> proto = std::nullopt) {
    NatRuleData r;
    r.action = std::move(action);
    r.iface = "em0";
    r.from = "0.0.0.0/0";
    r.to = "203.0.113.5";
    r.nat_at = "10.0.0.5";
    r.proto = std::move(proto);
    return r;
}

TEST(LegacyFwLine, Forms) {
    auto https = fw("pass", "in", "tcp");
    https.to = "10.0.0.5";
    https.rule_dst_port = 443;
    // A block with log 1 gets "log" after the direction; the pass with log 5, the reject with 0
    // and the block with -1 all expect no log keyword, and reject is written as "block return".
    auto logged_block = fw("block");
    logged_block.log = 1;
    auto dns_reject = fw("reject", "out", "udp");
    dns_reject.iface = "em1";
    dns_reject.rule_dst_port = 53;
    dns_reject.log = 0;
    auto pass_log = fw("pass");
    pass_log.log = 5;
    auto block_neg_log = fw("block");
    block_neg_log.log = -1;
    // A stateless pass ends in "no state"; block lines carry no state keyword at all.
    auto stateless = fw("pass");
    stateless.stateful = false;
    // A port is printed only with tcp or udp and a nonzero port: tcp with 0, sctp with 9, no proto
    // and an empty proto with 80 all drop the port clause.
    auto zero_port = fw("pass", "in", "tcp");
    zero_port.rule_dst_port = 0;
    auto sctp_port = fw("pass", "in", "sctp");
    sctp_port.rule_dst_port = 9;
    auto port_no_proto = fw("pass");
    port_no_proto.rule_dst_port = 80;
    auto blank_from = fw("pass");
    blank_from.from = "0.0.0.0/0 ";
    auto empty_proto = fw("pass", "in", "");
    empty_proto.rule_dst_port = 80;

    const struct {
        FwRuleData rule;
        const char* line;
    } cases[] = {
        {https, "pass in on em0 proto tcp from any to 10.0.0.5 port 443 keep state"},
        {logged_block, "block drop in log on em0 from any to any"},
        {dns_reject, "block return out on em1 proto udp from any to any port 53"},
        {pass_log, "pass in on em0 from any to any keep state"},
        {block_neg_log, "block drop in on em0 from any to any"},
        {stateless, "pass in on em0 from any to any no state"},
        {zero_port, "pass in on em0 proto tcp from any to any keep state"},
        {sctp_port, "pass in on em0 proto sctp from any to any keep state"},
        {port_no_proto, "pass in on em0 from any to any keep state"},
        {blank_from, "pass in on em0 from 0.0.0.0/0  to any keep state"},
        {empty_proto, "pass in on em0 from any to any keep state"},
    };
    for (const auto& c : cases) EXPECT_EQ(fw_rule_line(c.rule).value_or("<none>"), c.line);
}

TEST(LegacyNatLine, Forms) {
    // NAT and biNAT lines carry no proto and no inet, and the exclusions NO_NAT and NO_RDR have no
    // "->" part.
    auto snat = nat("NAT");
    snat.from = "10.0.0.0/24";
    snat.to = "any";
    snat.nat_at = "203.0.113.1";
    // RDR with tcp writes both ports; with udp and no ports set, the expected line shows "port 0"
    // on both sides, so unset ports are printed as 0 rather than skipped, while icmp gets no port.
    auto rdr = nat("RDR", "tcp");
    rdr.dst_port = 80;
    rdr.nat_port = 8080;

    const struct {
        NatRuleData rule;
        const char* line;
    } cases[] = {
        {snat, "nat on em0 from 10.0.0.0/24 to any -> 203.0.113.1"},
        {nat("biNAT"), "binat on em0 from any to 203.0.113.5 -> 10.0.0.5"},
        {nat("NO_NAT"), "no nat on em0 from any to 203.0.113.5"},
        {rdr, "rdr on em0 proto tcp from any to 203.0.113.5 port 80 -> 10.0.0.5 port 8080"},
        {nat("RDR"), "rdr on em0 inet from any to 203.0.113.5 -> 10.0.0.5"},
        {nat("RDR", "ip"), "rdr on em0 inet from any to 203.0.113.5 -> 10.0.0.5"},
        {nat("RDR", "udp"), "rdr on em0 proto udp from any to 203.0.113.5 port 0 -> 10.0.0.5 port 0"},
        {nat("RDR", "icmp"), "rdr on em0 proto icmp from any to 203.0.113.5 -> 10.0.0.5"},
        {nat("NO_RDR"), "no rdr on em0 inet from any to 203.0.113.5"},
        {nat("NO_RDR", "sctp"), "no rdr on em0 proto sctp from any to 203.0.113.5 port 0"},
        {nat("NO_RDR", "icmp"), "no rdr on em0 proto icmp from any to 203.0.113.5"},
    };
    for (const auto& c : cases) EXPECT_EQ(nat_rule_line(c.rule).value_or("<none>"), c.line);
}

// Action names are case sensitive: "Pass" and "BINAT" give no line and one warning each on the
// rules logger.
TEST(LegacyLines, UnsupportedActionsWarnOnceAndGiveNoLine) {
    LogCapture logs;
    EXPECT_FALSE(fw_rule_line(fw("Pass")));
    EXPECT_FALSE(nat_rule_line(nat("BINAT")));
    const std::vector<testing::LogEvent> want = {
        {std::string(kLogRules), spdlog::level::warn, "Unsupported action: Pass"},
        {std::string(kLogRules), spdlog::level::warn, "Unsupported action: BINAT"},
    };
    EXPECT_EQ(logs.events(), want);
}

TEST(LegacyOrder, KeysReadAsNumbersStableBetweenEqualNumbers) {
    FwRuleMap rules;
    // Keys are read as unsigned 32-bit orders: "x", "", "-1" and 4294967296 are expected to be
    // dropped, "+3" reads as 3 and "010" as 10.
    for (const char* key : {"10", "9", "010", "x", "", "+3", "4294967296", "-1"}) {
        rules[key] = fw("pass");
        rules[key].iface = std::string("if") + key;
    }
    rules["7"] = fw("pass");
    rules["7"].scope = "system";
    rules["8"] = fw("pass");
    rules["8"].scope = "System";  // not exactly "system": a user rule

    auto user = collect_user_fw_rules(rules);
    // The sort must be stable: "010" and "10" both give 10 and keep the order
    // collect_user_fw_rules returned, with "010" first.
    sort_by_order(user);
    std::vector<std::pair<std::uint32_t, std::string>> got;
    for (const auto& [order, rule] : user) got.emplace_back(order, rule.iface);
    const std::vector<std::pair<std::uint32_t, std::string>> want = {
        {3, "if+3"}, {8, "em0"}, {9, "if9"}, {10, "if010"}, {10, "if10"}};
    EXPECT_EQ(got, want);

    // Only the exact scope "system" goes to the system list, so key 7 is its one rule and is
    // absent from the user list.
    const auto system = collect_system_fw_rules(rules);
    ASSERT_EQ(system.size(), 1u);
    EXPECT_EQ(system[0].first, 7u);
}

TEST(UserRuleFile, NatLinesThenOrderedFilterLines) {
    TempDir dir;
    LogCapture logs;
    DeployData data;
    data.incarnation = 42;
    auto sys_nat = nat("NAT");
    sys_nat.scope = "system";
    // NAT rules keep their vector order and skip the system one; filter rules follow, sorted by
    // number, so "2" comes before "10" and system key "1" is left out.
    data.nat = {nat("NO_NAT"), sys_nat, nat("RDR")};
    data.fw["2"] = fw("block");
    data.fw["10"] = fw("pass");
    data.fw["1"] = fw("reject");
    data.fw["1"].scope = "system";

    const auto file = write_user_rules(data, dir.file("user"));
    ASSERT_TRUE(file) << file.error().message;
    // The file name is the given base with "_", the incarnation and ".conf" appended.
    EXPECT_EQ(*file, dir.file("user_42.conf"));
    EXPECT_EQ(read_file(*file),
              "no nat on em0 from any to 203.0.113.5\n"
              "rdr on em0 inet from any to 203.0.113.5 -> 10.0.0.5\n"
              "block drop in on em0 from any to any\n"
              "pass in on em0 from any to any keep state\n");
    EXPECT_EQ(texts(logs), std::vector<std::string>{"User PF config saved to: " + *file});
}

TEST(UserRuleFile, OnlySystemRulesGiveAnEmptyFileAndWriteErrorsAreReturned) {
    TempDir dir;
    DeployData data;
    data.incarnation = 1;
    data.fw["1"] = fw("pass");
    data.fw["1"].scope = "system";
    const auto file = write_user_rules(data, dir.file("user"));
    ASSERT_TRUE(file);
    // Data with only system rules still creates the file, with no text.
    EXPECT_EQ(read_file(*file), "");

    const auto missing = write_user_rules(data, dir.file("missing/user"));
    ASSERT_FALSE(missing);
    // Write errors carry the OS message with its error number in this exact form.
    EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
}

// Validation covers system rules too, and accepts an empty nat_at on NO_NAT, an empty proto on
// NAT, "ip" on NO_RDR and icmp on a block.
TEST(LegacyValidation, AcceptsTheFormsTheRulesUse) {
    DeployData data;
    auto rdr = nat("RDR", "tcp");
    rdr.scope = "system";
    auto no_nat = nat("NO_NAT");
    no_nat.nat_at = "";  // not part of the text of an exclusion
    auto nat_proto = nat("NAT", "");  // proto is not part of a nat line
    data.nat = {rdr, no_nat, nat_proto, nat("NO_RDR", "ip"), nat("biNAT")};
    data.fw["1"] = fw("pass", "in", "tcp");
    data.fw["2"] = fw("block", "out", "icmp");
    data.fw["2"].from = "10.0.0.0/8";
    data.fw["2"].to = "192.0.2.1";
    data.fw["3"] = fw("reject");
    data.fw["3"].scope = "system";
    EXPECT_EQ(validate_legacy_rules(data), std::nullopt);
}

TEST(LegacyValidation, EveryProblemNamesRuleAndField) {
    DeployData data;
    auto bad_nat = nat("NAT");
    bad_nat.iface = "em0 ";
    bad_nat.from = "10.0.0.0/8\npass all";
    bad_nat.nat_at = "10.0.0.5 # x";
    bad_nat.scope = "System";
    auto bad_rdr = nat("RDR", "tcp\nblock");
    // A negated address is not accepted as a to.
    bad_rdr.to = "!10.0.0.1";
    auto bad_action = nat("BINAT");
    data.nat = {bad_nat, bad_rdr, bad_action};
    auto bad_fw = fw("Pass", "inout", "tcp # x");
    bad_fw.iface = "em0\nanchor \"x\"";
    bad_fw.to = "any\n";
    data.fw["5"] = bad_fw;
    auto long_iface = fw("pass");
    // This 18-character name is rejected as an interface, and an empty from is an invalid address
    // rather than "any".
    long_iface.iface = "averyveryverylong0";
    long_iface.from = "";
    data.fw["x"] = long_iface;
    data.fw["y"] = fw("pass", "in", "");  // every protocol, as without a proto

    // Checking goes on past the first problem: every one comes back in a single string joined by
    // "; ", nat rules first by index, then fw rules by quoted key, each naming the field and
    // quoting the bad value.
    EXPECT_EQ(validate_legacy_rules(data),
              "nat rule 0: invalid interface 'em0 '; "
              "nat rule 0: from invalid address '10.0.0.0/8\npass all'; "
              "nat rule 0: nat_at invalid address '10.0.0.5 # x'; "
              "nat rule 0: unknown scope 'System' (expected user/system); "
              "nat rule 1: to invalid address '!10.0.0.1'; "
              "nat rule 1: unknown proto 'tcp\nblock' (expected ip/tcp/udp/icmp/sctp); "
              "nat rule 2: unknown action 'BINAT' (expected NAT/RDR/biNAT/NO_NAT/NO_RDR); "
              "fw rule '5': unknown action 'Pass' (expected pass/block/reject); "
              "fw rule '5': unknown direction 'inout' (expected in/out); "
              "fw rule '5': invalid interface 'em0\nanchor \"x\"'; "
              "fw rule '5': to invalid address 'any\n'; "
              "fw rule '5': unknown proto 'tcp # x' (expected tcp/udp/icmp/sctp); "
              "fw rule 'x': invalid interface 'averyveryverylong0'; "
              "fw rule 'x': from invalid address ''");
}

// The main rule set of contract v1 and v2.
class SystemConf : public ::testing::Test {
protected:
    // kHead opens every system pf.conf; kV2Tail is the fixed anchor and pass block that closes
    // each v2 file, with NAT lines placed between the two.
    static constexpr const char* kHead =
        "set skip on lo0\n"
        "scrub out all no-df max-mss 1452 fragment reassemble\n";
    static constexpr const char* kV2Tail =
        "binat-anchor \"fip\"\nnat-anchor \"user\"\nbinat-anchor \"user\"\nrdr-anchor \"user\"\n"
        "nat-anchor \"nat\"\nbinat-anchor \"nat\"\nrdr-anchor \"nat\"\nnat-anchor \"lb\"\nrdr-anchor \"lb\"\n"
        "rdr-anchor \"waf\"\nrdr-anchor \"dns\"\npass quick proto carp no state\npass quick proto pfsync no state\n"
        "anchor \"emergency\"\nanchor \"system\"\nanchor \"shared_pre\"\nanchor \"local_gw\"\n"
        "anchor \"auto_service\"\nanchor \"tcp_strict\"\nblock drop all\nanchor \"default\"\nanchor \"dns\"\n"
        "anchor \"dhcp\"\nanchor \"lb\"\nanchor \"waf\"\n";
    TempDir dir;
};

TEST_F(SystemConf, Version2WithAndWithoutNatRules) {
    const auto empty = render_system_pf_conf_v2({});
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, std::string(kHead) + kV2Tail);
    // 2 head lines plus 25 tail lines make 27, so no blank line is added anywhere.
    EXPECT_EQ(std::count(empty->begin(), empty->end(), '\n'), 27);

    NatRule snat;
    snat.iface = "em0";
    snat.from = "10.0.0.0/24";
    snat.to = "any";
    snat.translated = "198.51.100.7";
    LogCapture logs;
    const auto path = dir.file("pf.conf");
    // The v2 nat line gains "inet", unlike the legacy nat line, and the returned text equals what
    // was written to the path.
    const auto text = write_system_pf_conf_v2({snat}, path);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, std::string(kHead) + "nat on em0 inet from 10.0.0.0/24 to any -> 198.51.100.7\n" + kV2Tail);
    EXPECT_EQ(read_file(path), *text);
    EXPECT_EQ(texts(logs), std::vector<std::string>{"System PF config (v2) saved to: " + path});
}

TEST_F(SystemConf, Version2NatFaultWritesNothing) {
    NatRule bad;
    bad.name = "web";
    bad.action = NatAction::Dnat;
    bad.translated = "10.0.0.1";
    bad.dst_ports = "x";
    const auto path = dir.file("pf.conf");
    const auto text = write_system_pf_conf_v2({bad}, path);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message, "rule 'web': dst_ports: invalid port spec 'x'");
    // A rendering error stops the write, so no file is created at the path.
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(SystemConf, Version1SystemScopeOnly) {
    DeployData data;
    auto sys_a = nat("NAT");
    sys_a.scope = "system";
    auto sys_b = nat("NO_NAT");
    sys_b.scope = "system";
    data.nat = {sys_a, nat("RDR"), sys_b, nat("biNAT")};
    // As for user rules, "abc", "-1" and 4294967296 are not orders and give no line; the rest
    // appear sorted as 2, 9, 10.
    for (const char* key : {"10", "9", "2", "abc", "-1", "4294967296"}) {
        data.fw[key] = fw("pass");
        data.fw[key].scope = "system";
        data.fw[key].iface = std::string("if") + (key[0] == '-' ? "m" : key);
    }
    data.fw["3"] = fw("block");
    data.fw["3"].scope = "System";
    // An unknown action on a system rule gives only a warning, logged before the save message.
    data.fw["4"] = fw("drop");
    data.fw["4"].scope = "system";

    LogCapture logs;
    const auto path = dir.file("pf.conf");
    const auto written = write_system_pf_conf_v1(data, path);
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, path);
    // v1 writes only system-scope NAT lines in their order, then the NAT anchors, then system
    // filter lines, then the filter anchors; user rules and the "System" rule are left out.
    EXPECT_EQ(read_file(path), std::string(kHead) +
                                   "nat on em0 from any to 203.0.113.5 -> 10.0.0.5\n"
                                   "no nat on em0 from any to 203.0.113.5\n"
                                   "nat-anchor \"user\"\nbinat-anchor \"user\"\nrdr-anchor \"user\"\n"
                                   "nat-anchor \"lb\"\nrdr-anchor \"lb\"\nrdr-anchor \"dns\"\n"
                                   "pass in on if2 from any to any keep state\n"
                                   "pass in on if9 from any to any keep state\n"
                                   "pass in on if10 from any to any keep state\n"
                                   "anchor \"user\"\nanchor \"dhcp\"\nanchor \"lb\"\n");
    EXPECT_EQ(texts(logs), (std::vector<std::string>{"Unsupported action: drop", "System PF config saved to: " + path}));
}

TEST_F(SystemConf, WriteFailureIsTheSystemError) {
    const auto v1 = write_system_pf_conf_v1(DeployData{}, dir.file("no/pf.conf"));
    ASSERT_FALSE(v1);
    EXPECT_EQ(v1.error().message, "No such file or directory (os error 2)");
    // v2 fails the same way when the directory is missing.
    EXPECT_FALSE(write_system_pf_conf_v2({}, dir.file("no/pf.conf")));
}

}  // namespace
}  // namespace zelkor::pf
