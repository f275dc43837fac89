#include "ha/ha.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../support/intent_record_cases.hpp"
#include "../support/log_capture.hpp"
#include "../support/moved_aside.hpp"
#include "../support/refused_rename_hook.hpp"
#include "../support/streamed_runner.hpp"
#include "../support/temp_dir.hpp"
#include "../support/unreadable_file.hpp"
#include "fake_ha_ops.hpp"
#include "json/write.hpp"
#include "utils/secret_text.hpp"

namespace zelkor::ha {
namespace {

using fixtures::FakeHaOps;
using fixtures::up_iface;
using zelkor::testing::LogCapture;
using zelkor::testing::TempDir;

nlohmann::json J(const char* text) { return nlohmann::json::parse(text); }

constexpr const char* kParams = R"({"incarnation": 4, "failover_mode": "PREEMPTIVE", "extra": 1,
    "pfsync": {"syncdev": "em2", "syncpeer": null},
    "carp": [{"vhid": 1, "iface": "em0", "vip": "10.0.0.10/24", "pass": "s3cret", "advskew": 0},
             [2, "em0", "10.0.1.10/24", "s3cret2", 100, 3]],
    "uplink_track": ["em1", "em0"]})";

HaConfig config_of(const char* text) { return DeployHaParams::from_json(J(text)).value().config; }

TEST(HaRecords, ReadWriteAndErrors) {
    const auto p = DeployHaParams::from_json(J(kParams));
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->incarnation, 4u);
    EXPECT_EQ(p->config.carp.at(0).advbase, 1);
    EXPECT_EQ(p->config.carp.at(1), (CarpVhid{2, "em0", "10.0.1.10/24", "s3cret2", 100, 3}));

    const std::string lkg = write_ha_lkg_text(p->config);
    EXPECT_THAT(lkg, ::testing::StartsWith("{\n  \"failover_mode\": \"PREEMPTIVE\",\n  \"pfsync\": {\n    \"syncdev\": "
                                           "\"em2\",\n    \"syncpeer\": null\n  },\n  \"carp\": [\n    {\n      \"vhid\": 1,"));
    EXPECT_EQ(HaConfig::from_json(J(lkg.c_str())).value(), p->config);

    const std::pair<const char*, const char*> errors[] = {
        {R"({"failover_mode": "PREEMPTIVE", "pfsync": {"syncdev": "em2"}, "carp": []})", "missing field `incarnation`"},
        {R"({"incarnation": 1, "pfsync": {"syncdev": "em2"}})", "missing field `failover_mode`"},
        {R"({"incarnation": 1, "failover_mode": "preemptive", "pfsync": {"syncdev": "em2"}, "carp": []})",
         "unknown variant `preemptive`, expected `PREEMPTIVE` or `NON_PREEMPTIVE`"},
        {R"({"incarnation": 1, "failover_mode": "PREEMPTIVE", "pfsync": {"syncdev": "em2", "x": 1}, "carp": []})",
         "unknown field `x`, expected `syncdev` or `syncpeer`"},
        {R"({"incarnation": 1, "failover_mode": "PREEMPTIVE", "pfsync": ["em2"], "carp": [[300, "a", "b", "c", 0]]})",
         "invalid value: integer `300`, expected u8"},
        {R"({"incarnation": 1, "failover_mode": "PREEMPTIVE", "pfsync": ["em2"], "carp": [[1, "a", "b", "c"]]})",
         "invalid length 4, expected struct CarpVhid with 6 elements"},
        {R"([1])", "invalid type: sequence, expected struct DeployHaParams"},
    };
    for (const auto& [text, error] : errors) {
        const auto r = DeployHaParams::from_json(J(text));
        EXPECT_EQ(r ? std::string("<ok>") : r.error(), error) << text;
    }
}

TEST(HaOps, MaskedArgumentsAndParsers) {
    const CarpVhid v{7, "em0", "10.0.0.10/24", "pass", 20, 1};
    EXPECT_EQ(mask_ifconfig_args(build_carp_alias_args(v)), "em0 vhid 7 advskew 20 advbase 1 pass *** alias 10.0.0.10/24");
    EXPECT_EQ(mask_ifconfig_args({"pass", "pass", "pass", "x"}), "pass *** pass ***");
    EXPECT_EQ(scrub_passwords("bad password s3 near s3", {"pass", "s3"}), "bad password *** near ***");
    EXPECT_EQ(mask_ifconfig_args(build_carp_alias_removal_args(v)), "em0 inet 10.0.0.10/24 -alias");
    HaConfig c;
    c.pfsync.syncdev = "em2";
    EXPECT_EQ(build_pfsync_commands(c), (std::vector<std::vector<std::string>>{
                                            {"pfsync0", "syncdev", "em2"}, {"pfsync0", "-syncpeer"}, {"pfsync0", "up"}}));
    c.pfsync.syncpeer = json::Ipv4Address::parse("10.9.9.2");
    EXPECT_EQ(build_pfsync_commands(c)[1], (std::vector<std::string>{"pfsync0", "syncpeer", "10.9.9.2"}));

    EXPECT_EQ(parse_demotion("0\n"), 0);
    EXPECT_EQ(parse_demotion("+240"), 240);
    EXPECT_EQ(parse_demotion("-5"), -5);
    EXPECT_EQ(parse_demotion(""), std::nullopt);
    EXPECT_EQ(parse_pf_state_count("Status: Enabled\nState Table  Total  Rate\n    current entries       17   \n"), 17u);
    EXPECT_EQ(parse_pf_state_count("current entries x\ncurrent entries +3\n"), 3u);
    EXPECT_EQ(parse_pf_state_count("Status: Enabled\n"), std::nullopt);
}

// FreeBSD's own output as ifconfig, pfctl -si and sysctl print it on 13 and 14: CARP lines among
// the addresses (14 prints the peers on a line of their own after each), flags with LOWER_UP
// (14), a link without carrier, and pf's status with the half-open count 14 adds.
TEST(HaParsers, ReadFreeBsdsOwnOutput) {
    const std::string em0 =
        "em0: flags=8943<UP,BROADCAST,RUNNING,PROMISC,SIMPLEX,MULTICAST> metric 0 mtu 1500\n"
        "\toptions=81009b<RXCSUM,TXCSUM,VLAN_MTU,VLAN_HWTAGGING,VLAN_HWCSUM,VLAN_HWFILTER>\n"
        "\tether 52:54:00:12:34:56\n"
        "\tinet 10.0.0.2 netmask 0xffffff00 broadcast 10.0.0.255\n"
        "\tinet 10.0.0.10 netmask 0xffffff00 broadcast 10.0.0.255 vhid 1\n"
        "\tinet 10.0.1.10 netmask 0xffffff00 broadcast 10.0.1.255 vhid 12\n"
        "\tcarp: MASTER vhid 1 advbase 1 advskew 0\n"
        "\tcarp: BACKUP vhid 12 advbase 3 advskew 100\n"
        "\tmedia: Ethernet autoselect (1000baseT <full-duplex>)\n"
        "\tstatus: active\n"
        "\tnd6 options=29<PERFORMNUD,IFDISABLED,AUTO_LINKLOCAL>\n";
    const std::string vtnet1 =
        "vtnet1: flags=1008843<UP,BROADCAST,RUNNING,SIMPLEX,MULTICAST,LOWER_UP> metric 0 mtu 1500\n"
        "\toptions=4c079b<RXCSUM,TXCSUM,VLAN_MTU,VLAN_HWTAGGING,VLAN_HWCSUM,TSO4,TSO6,LRO,VLAN_HWTSO,LINKSTATE,"
        "TXCSUM_IPV6>\n"
        "\tether 58:9c:fc:00:00:02\n"
        "\tinet 192.0.2.10 netmask 0xffffff00 broadcast 192.0.2.255 vhid 7\n"
        "\tcarp: INIT vhid 7 advbase 1 advskew 20\n"
        "\t      peer 224.0.0.18 peer6 ff02::12\n"
        "\tmedia: Ethernet autoselect (10Gbase-T <full-duplex>)\n"
        "\tstatus: no carrier\n"
        "\tnd6 options=29<PERFORMNUD,IFDISABLED,AUTO_LINKLOCAL>\n";
    const std::string em1_down =
        "em1: flags=1008802<BROADCAST,SIMPLEX,MULTICAST,LOWER_UP> metric 0 mtu 1500\n"
        "\toptions=81009b<RXCSUM,TXCSUM,VLAN_MTU,VLAN_HWTAGGING,VLAN_HWCSUM,VLAN_HWFILTER>\n"
        "\tether 52:54:00:12:34:57\n"
        "\tmedia: Ethernet autoselect (1000baseT <full-duplex>)\n"
        "\tstatus: active\n";
    const struct {
        const std::string* output;
        std::uint8_t vhid;
        std::optional<CarpLine> line;
    } carp[] = {
        {&em0, 1, CarpLine{"MASTER", 0}},
        {&em0, 12, CarpLine{"BACKUP", 100}},
        {&em0, 2, std::nullopt},
        {&vtnet1, 7, CarpLine{"INIT", 20}},
        {&em1_down, 1, std::nullopt},
    };
    for (const auto& c : carp) EXPECT_EQ(parse_carp_status(*c.output, c.vhid), c.line) << *c.output << c.vhid;
    EXPECT_FALSE(interface_is_down(em0));
    EXPECT_TRUE(interface_is_down(vtnet1)) << "no carrier";
    EXPECT_TRUE(interface_is_down(em1_down)) << "LOWER_UP is not UP";

    const std::string pf_info =
        "Status: Enabled for 0 days 01:02:03           Debug: Urgent\n"
        "\n"
        "State Table                          Total             Rate\n"
        "  current entries                       17               \n"
        "  half-open tcp                          2               \n"
        "  searches                           40213           10.8/s\n"
        "  inserts                              316            0.1/s\n"
        "  removals                             299            0.1/s\n"
        "Counters\n"
        "  match                                712            0.2/s\n"
        "  bad-offset                             0            0.0/s\n"
        "  state-limit                            0            0.0/s\n"
        "  map-failed                             0            0.0/s\n";
    EXPECT_EQ(parse_pf_state_count(pf_info), 17u);
    EXPECT_EQ(parse_demotion("0\n"), 0);
    EXPECT_EQ(parse_demotion("240\n"), 240);
}

TEST(HaOps, IfconfigErrorsNeverShowThePassword) {
    utils::CommandRunner runner;
    std::vector<std::vector<std::string>> ran;
    runner.run = [&](const utils::CommandSpec& s) -> tl::expected<std::string, utils::CommandError> {
        ran.push_back(s.args);
        utils::CommandError e;
        e.kind = utils::CommandError::Kind::NonZero;
        e.program = s.program;
        e.code = 1;
        e.stderr_text = "ifconfig: bad pass s3cret";
        return tl::unexpected(e);
    };
    HaSystem ops(runner, HaPrograms{});
    const auto failed = ops.run_ifconfig(build_carp_alias_args({1, "em0", "10.0.0.10/24", "s3cret", 0, 1}));
    ASSERT_FALSE(failed);
    EXPECT_EQ(display_ha_error(failed.error()),
              "ifconfig em0 vhid 1 advskew 0 advbase 1 pass *** alias 10.0.0.10/24: failed (code 1): ifconfig: bad pass "
              "***");
    const auto nul = ops.run_ifconfig({"em0", "pass", std::string("a\0b", 3)});
    ASSERT_FALSE(nul);
    EXPECT_EQ(display_ha_error(nul.error()), "ifconfig em0 pass ***: an argument holds a NUL character");
    EXPECT_EQ(ran.size(), 1u);
}

TEST(HaOps, InterfaceListingIsOneIfconfig) {
    utils::CommandRunner runner;
    std::vector<std::vector<std::string>> ran;
    bool fail = false;
    runner.run = [&](const utils::CommandSpec& s) -> tl::expected<std::string, utils::CommandError> {
        ran.push_back(s.args);
        if (!fail) return std::string("em0 em1 lo0\tpfsync0\n");
        utils::CommandError e;
        e.kind = utils::CommandError::Kind::NonZero;
        e.program = s.program;
        e.code = 64;
        e.stderr_text = "usage";
        return tl::unexpected(e);
    };
    HaSystem ops(runner, HaPrograms{});
    const std::vector<std::string> asked{"pfsync0", "em9", "lo0", "em1", "em0", "lo0"};
    EXPECT_EQ(ops.list_interfaces(asked), (std::vector<std::string>{"em0", "em1", "lo0", "pfsync0"}));
    EXPECT_EQ(ops.list_interfaces({"em1"}), (std::vector<std::string>{"em1"}));
    fail = true;
    const auto failed = ops.list_interfaces(asked);
    ASSERT_FALSE(failed);
    EXPECT_EQ(display_ha_error(failed.error()), "ifconfig -l: failed (code 64): usage");
    EXPECT_EQ(ran, (std::vector<std::vector<std::string>>{{"-l"}, {"-l"}, {"-l"}}));
}

// The interface listings are read as ifconfig prints them, in pieces cut anywhere, and never held
// whole: of "ifconfig -l" the names asked for, of "ifconfig NAME" the lines the HA code reads, which
// tell what the whole output tells. An ifconfig that fails after printing gives its error alone.
TEST(HaOps, InterfaceListingsAreKeptAsFarAsTheyAreRead) {
    std::string names;
    for (int i = 0; i < 300; ++i) names += "vlan" + std::to_string(i) + (i % 7 ? " " : "\t");
    names += "em0 em1 lo0 pfsync0\n";
    std::string shown = "em0: flags=8843<UP,BROADCAST,RUNNING,SIMPLEX,MULTICAST> metric 0 mtu 1500\n"
                        "\toptions=4e527bb<RXCSUM,TXCSUM,VLAN_MTU,VLAN_HWTAGGING,JUMBO_MTU>\n"
                        "\tether 00:0c:29:aa:bb:01\n";
    for (int i = 0; i < 300; ++i) shown += "\tinet 10.0." + std::to_string(i) + ".1 netmask 0xffffff00 broadcast 10.0.0.255\n";
    shown += "\tinet 10.0.0.10 netmask 0xffffff00 vhid 1\n"
             "\tcarp: BACKUP vhid 1 advbase 1 advskew 100\r\n"
             "\tcarp: MASTER vhid 2 advbase 1 advskew 0\n"
             "\tmedia: Ethernet autoselect (1000baseT <full-duplex>)\n"
             "\tstatus: no carrier\n"
             "\tnd6 options=29<PERFORMNUD,IFDISABLED,AUTO_LINKLOCAL>";
    const std::string kept = "em0: flags=8843<UP,BROADCAST,RUNNING,SIMPLEX,MULTICAST> metric 0 mtu 1500\n"
                             "\tcarp: BACKUP vhid 1 advbase 1 advskew 100\r\n"
                             "\tcarp: MASTER vhid 2 advbase 1 advskew 0\n"
                             "\tstatus: no carrier\n";
    for (const std::size_t piece : {std::size_t{1}, std::size_t{5}, std::size_t{1} << 16}) {
        SCOPED_TRACE(piece);
        auto held_whole = std::make_shared<int>(0);
        HaSystem ops(zelkor::testing::streamed_runner(
                         [&](const utils::CommandSpec& spec) -> tl::expected<std::string, utils::CommandError> {
                             return spec.args == std::vector<std::string>{"-l"} ? names : shown;
                         },
                         piece, held_whole),
                     HaPrograms{});
        EXPECT_EQ(ops.list_interfaces({"em1", "vlan7", "em9", "pfsync0", "vlan299"}),
                  (std::vector<std::string>{"vlan7", "vlan299", "em1", "pfsync0"}));
        EXPECT_EQ(ops.list_interfaces({"em9"}), std::vector<std::string>{});
        const auto em0 = ops.show_interface("em0");
        ASSERT_TRUE(em0) << display_ha_error(em0.error());
        EXPECT_EQ(*em0, kept);
        for (const std::uint8_t vhid : {1, 2, 3}) EXPECT_EQ(parse_carp_status(*em0, vhid), parse_carp_status(shown, vhid));
        EXPECT_TRUE(interface_is_down(*em0));
        EXPECT_EQ(*held_whole, 0) << "an interface listing was held whole";
    }
    // What tells an interface down or up is kept as it is.
    for (const std::string& down : {std::string("em1: flags=8802<BROADCAST,SIMPLEX,MULTICAST> metric 0 mtu 1500\n"),
                                    std::string("em1: flags=8843<UP,RUNNING> metric 0 mtu 1500\n\tstatus: active\n")}) {
        HaSystem ops(zelkor::testing::streamed_runner(
                         [&](const utils::CommandSpec&) -> tl::expected<std::string, utils::CommandError> { return down; },
                         3),
                     HaPrograms{});
        const auto em1 = ops.show_interface("em1");
        ASSERT_TRUE(em1);
        EXPECT_EQ(interface_is_down(*em1), interface_is_down(down)) << down;
    }
    utils::CommandError refused{utils::CommandError::Kind::NonZero, "/sbin/ifconfig", "-l", 0, 0, 1, "refused"};
    HaSystem failing(zelkor::testing::streamed_runner(
                         [&](const utils::CommandSpec&) -> tl::expected<std::string, utils::CommandError> {
                             return tl::unexpected(refused);
                         },
                         4, std::make_shared<int>(0), names),
                     HaPrograms{});
    const auto failed = failing.list_interfaces({"em0"});
    ASSERT_FALSE(failed);
    EXPECT_EQ(display_ha_error(failed.error()), "ifconfig -l: failed (code 1): refused");
    EXPECT_FALSE(failing.show_interface("em0"));
}

// Each listing is read up to what its program can print at most, a change of the host up to the
// runner's own bound; the error names the bound.
TEST(HaOps, EachCommandIsReadUpToWhatItsProgramCanPrint) {
    utils::CommandRunner runner;
    std::vector<utils::CommandSpec> ran;
    runner.run = [&](const utils::CommandSpec& s) -> tl::expected<std::string, utils::CommandError> {
        ran.push_back(s);
        utils::CommandError e;
        e.kind = utils::CommandError::Kind::OutputLimit;
        e.program = s.program;
        e.output_max = s.output_max;
        return tl::unexpected(e);
    };
    HaSystem ops(runner, HaPrograms{});
    const auto text = [](const auto& r) { return r ? std::string("no error") : display_ha_error(r.error()); };
    struct Case {
        std::function<std::string()> call;
        std::size_t output_max;
        const char* error;
    };
    const Case cases[] = {
        {[&] { return text(ops.show_interface("em0")); }, 8388608,
         "ifconfig em0: wrote more than 8388608 bytes of output"},
        {[&] { return text(ops.list_interfaces({"em0"})); }, 8388608,
         "ifconfig -l: wrote more than 8388608 bytes of output"},
        {[&] { return text(ops.pf_state_count()); }, 65536, "pfctl -si: wrote more than 65536 bytes of output"},
        {[&] { return text(ops.read_carp_demotion()); }, 4096,
         "sysctl -n net.inet.carp.demotion: wrote more than 4096 bytes of output"},
        {[&] { return text(ops.run_ifconfig({"em0", "vhid", "1", "alias", "192.0.2.1/24"})); },
         utils::kCommandOutputMax, "ifconfig em0 vhid 1 alias 192.0.2.1/24: wrote more than 1048576 bytes of output"},
    };
    for (const auto& c : cases) {
        ran.clear();
        EXPECT_EQ(c.call(), c.error);
        ASSERT_EQ(ran.size(), 1u) << c.error;
        EXPECT_EQ(ran[0].output_max, c.output_max) << c.error;
    }
}

// sysctl may print anything where a number was expected: the error quotes the start of it.
TEST(HaOps, AnUnreadableDemotionIsQuotedInPart) {
    utils::CommandRunner runner;
    runner.run = [](const utils::CommandSpec&) -> tl::expected<std::string, utils::CommandError> {
        return std::string(3000, 'd') + "\n";
    };
    HaSystem ops(runner, HaPrograms{});
    const auto read = ops.read_carp_demotion();
    ASSERT_FALSE(read);
    EXPECT_EQ(display_ha_error(read.error()), "Unexpected net.inet.carp.demotion value: " +
                                                   std::string(utils::kProgramOutputMax, 'd') + "...[1976 more bytes]");
}

// The password is masked where it stands as a word of its own in what ifconfig says, never inside
// other words, where the stars would spell out which letters it is made of.
TEST(HaOps, PasswordMaskingDoesNotSpellThePassword) {
    const struct {
        std::string pass;
        std::string said;   // ifconfig's standard error
        std::string shown;  // in the error text
    } cases[] = {
        {"s", "ifconfig: interface em9 does not exist", "ifconfig: interface em9 does not exist"},
        {"e", "e", "***"},
        {"s3cret", "ifconfig: bad pass s3cret", "ifconfig: bad pass ***"},
        {"s3cret", "bad 's3cret'.", "bad '***'."},
        {"s3cret", "s3cret2 xs3cret s3cret", "s3cret2 xs3cret ***"},
        {"ab", "abc ab\nab", "abc ***\n***"},
        {"p@ss!", "SIOCSVH p@ss!: Invalid argument", "SIOCSVH ***: Invalid argument"},
        {"ü", "ifconfig: müde ü", "ifconfig: müde ***"},
        // Masked before the output is cut, where the cut would have split it.
        {"s3cret", std::string(1020, 'x') + " s3cret", std::string(1020, 'x') + " ***"},
    };
    for (const auto& c : cases) {
        utils::CommandRunner runner;
        runner.run = [&](const utils::CommandSpec& s) -> tl::expected<std::string, utils::CommandError> {
            utils::CommandError e;
            e.kind = utils::CommandError::Kind::NonZero;
            e.program = s.program;
            e.code = 1;
            e.stderr_text = c.said;
            return tl::unexpected(e);
        };
        HaSystem ops(runner, HaPrograms{});
        const auto failed = ops.run_ifconfig(build_carp_alias_args({1, "em9", "10.0.0.10/24", c.pass, 0, 1}));
        ASSERT_FALSE(failed);
        EXPECT_EQ(display_ha_error(failed.error()),
                  "ifconfig em9 vhid 1 advskew 0 advbase 1 pass *** alias 10.0.0.10/24: failed (code 1): " + c.shown)
            << c.pass;
    }
}

TEST(HaValidation, Messages) {
    FakeHaOps ops;
    ops.shown["em1"] = up_iface("em1");
    const struct {
        const char* params;
        std::optional<std::string> want;
    } cases[] = {
        {kParams, std::nullopt},
        {R"({"incarnation": 1, "failover_mode": "PREEMPTIVE", "pfsync": {"syncdev": "em2"}, "carp": []})",
         "carp: at least one vhid is required"},
        {R"({"incarnation": 1, "failover_mode": "PREEMPTIVE", "pfsync": {"syncdev": "em0"},
            "carp": [[5, "em0", "10.0.0.1/24", "p", 0], [5, "em0", "10.0.0.2/24", "p", 0],
                     [0, "em1", "10.0.0.3", "", 255, 0], [0, "e m", "10.0.0.04/24", "p", 0],
                     [7, "em1", "10.0.0.5/+24", "p", 0], [8, "em1", "10.0.0.5/33", "p", 0]],
            "uplink_track": ["em0", "em9", "-x"]})",
         "pfsync.syncdev: em0 carries a CARP vhid, sync link must be dedicated; carp[1]: duplicate vhid 5; "
         "carp[2]: vhid must be in 1..=255; carp[2]: vip '10.0.0.3': prefix length is required; "
         "carp[2]: pass must not be empty; carp[2]: advskew must be in 0..=254; carp[2]: advbase must be in 1..=255; "
         "carp[3]: vhid must be in 1..=255; carp[3]: Invalid interface name: e m; "
         "carp[3]: vip '10.0.0.04/24': invalid IPv4 address; carp[5]: vip '10.0.0.5/33': invalid prefix length; "
         "uplink_track[2]: Invalid interface name: -x"},
        {R"({"incarnation": 1, "failover_mode": "PREEMPTIVE", "pfsync": {"syncdev": "em2"},
            "carp": [[5, "em0", "10.0.0.1/24", "p", 0]], "uplink_track": ["em1", "em9", "em0", "em8", "em9"]})",
         "uplink_track[1]: interface em9 does not exist; uplink_track[3]: interface em8 does not exist"},
    };
    for (const auto& c : cases) EXPECT_EQ(validate_ha_config(ops, config_of(c.params)), c.want) << c.params;
    // The host is asked only about the sound requests.
    EXPECT_THAT(ops.calls, ::testing::ElementsAre("ifconfig -l", "ifconfig -l"));
    HaConfig nul = config_of(kParams);
    nul.carp[0].pass = std::string("a\0b", 3);
    EXPECT_EQ(validate_ha_config(ops, nul), "carp[0]: pass must not contain a NUL character");
}

// However many uplinks a request tracks, the host is asked once for its interfaces, and not at
// all when the request is refused on its own account.
TEST(HaValidation, OneInterfaceListingPerRequest) {
    const auto uplinks = [](std::size_t count, std::map<std::size_t, std::string> odd = {}) {
        std::vector<std::string> names;
        for (std::size_t j = 0; j < count; ++j) names.push_back(odd.count(j) ? odd[j] : j % 3 ? "em1" : "em3");
        return names;
    };
    struct Case {
        const char* name;
        std::vector<std::string> uplink_track;
        std::uint8_t vhid;
        bool listing_fails;
        std::optional<std::string> want;
        std::vector<std::string> calls;
    };
    const std::vector<std::string> listing = {"ifconfig -l"};
    const Case cases[] = {
        {"accepted", uplinks(5000), 1, false, std::nullopt, listing},
        {"missing uplinks", uplinks(5000, {{10, "em7"}, {4000, "em9"}, {4500, "em7"}}), 1, false,
         "uplink_track[10]: interface em7 does not exist; uplink_track[4000]: interface em9 does not exist", listing},
        {"refused on its own", uplinks(5000, {{3, "em7"}}), 0, false, "carp[0]: vhid must be in 1..=255", {}},
        {"only CARP interfaces", std::vector<std::string>(5000, "em0"), 1, false, std::nullopt, {}},
        {"listing fails", uplinks(5000), 1, true, "uplink_track: ifconfig -l: failed (code 1): x", listing},
    };
    for (const auto& c : cases) {
        FakeHaOps ops;
        ops.shown["em1"] = up_iface("em1");
        ops.shown["em3"] = up_iface("em3");
        if (c.listing_fails) ops.failing.insert("ifconfig -l");
        HaConfig config = config_of(kParams);
        config.carp[0].vhid = c.vhid;
        config.uplink_track = c.uplink_track;
        EXPECT_EQ(validate_ha_config(ops, config), c.want) << c.name;
        EXPECT_EQ(ops.calls, c.calls) << c.name;
    }
}

// Every text that becomes an ifconfig argument is bounded before anything on the host changes.
TEST(HaValidation, TextBoundsOfCommandArguments) {
    FakeHaOps ops;
    ops.shown["em1"] = up_iface("em1");
    const std::string iface15(15, 'e');
    ops.shown[iface15] = up_iface(iface15);
    struct Case {
        std::function<void(HaConfig&)> change;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        // ifconfig uses the first 20 bytes of a password; longer ones are cut alike on both peers.
        {[](HaConfig& c) { c.carp[0].pass = std::string(21, 'p'); }, std::nullopt},
        {[](HaConfig& c) { c.carp[0].pass = std::string(255, 'p'); }, std::nullopt},
        {[](HaConfig& c) { c.carp[0].pass = std::string(256, 'p'); }, "carp[0]: pass must be at most 255 bytes"},
        {[](HaConfig& c) { c.carp[0].pass = std::string(1 << 20, 'p'); }, "carp[0]: pass must be at most 255 bytes"},
        {[](HaConfig& c) { c.carp[0].vip = "10.0.0.10/000000024"; }, std::nullopt},
        {[](HaConfig& c) { c.carp[0].vip = "10.0.0.10/0000000024"; }, "carp[0]: vip must be at most 19 bytes"},
        {[](HaConfig& c) { c.carp[0].vip = "10.0.0.10/" + std::string(1 << 20, '0') + "24"; },
         "carp[0]: vip must be at most 19 bytes"},
        // A key pasted in the vip's place is refused by its length, never echoed.
        {[](HaConfig& c) { c.carp[0].vip = "-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----"; },
         "carp[0]: vip must be at most 19 bytes"},
        {[&](HaConfig& c) { c.uplink_track = {iface15}; }, std::nullopt},
        {[&](HaConfig& c) { c.uplink_track = {iface15 + "e"}; }, "uplink_track[0]: Interface name too long"},
        {[&](HaConfig& c) { c.pfsync.syncdev = iface15 + "e"; }, "pfsync.syncdev: Interface name too long"},
        {[&](HaConfig& c) { c.carp[0].iface = iface15 + "e"; }, "carp[0]: Interface name too long"},
        // A key sent as the sync link and a CARP interface is quoted as neither.
        {[&](HaConfig& c) { c.pfsync.syncdev = c.carp[0].iface = "-----BEGIN EC PRIVATE KEY-----\nMHc\n"; },
         "pfsync.syncdev: Interface name too long; pfsync.syncdev: [private key withheld] carries a CARP vhid, sync link "
         "must be dedicated; carp[0]: Interface name too long"},
    };
    for (const auto& c : cases) {
        HaConfig config = config_of(kParams);
        c.change(config);
        EXPECT_EQ(validate_ha_config(ops, config), c.want) << (c.want ? *c.want : "accepted");
    }
}

// The aliases `c` asks for, as the fake host keeps them.
std::map<std::string, std::vector<std::string>> aliases_of(const HaConfig& c) {
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& v : c.carp) out[v.iface + " " + v.vip] = build_carp_alias_args(v);
    return out;
}

std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void expect_no_password(LogCapture& logs) {
    for (const auto& e : logs.events()) {
        for (const char* secret : {"s3cret", "n3w-secret"}) EXPECT_EQ(e.text.find(secret), std::string::npos) << e.text;
    }
}

class HaApply : public ::testing::Test {
protected:
    TempDir dir;
    std::string lkg = dir.file("ha.json");
    FakeHaOps ops;
    HaConfig config = config_of(kParams);
};

TEST_F(HaApply, FirstApplySavesTheLkgWithMode0600) {
    ASSERT_EQ(apply_ha(ops, lkg, config), "Deploy HA done");
    EXPECT_EQ(ops.calls, (std::vector<std::string>{
                             "kldload", "ifconfig em0 inet 10.0.0.10/24 -alias", "ifconfig em0 inet 10.0.1.10/24 -alias",
                             "ifconfig pfsync0 syncdev em2", "ifconfig pfsync0 -syncpeer", "ifconfig pfsync0 up",
                             "ifconfig em0 vhid 1 advskew 0 advbase 1 pass *** alias 10.0.0.10/24",
                             "ifconfig em0 vhid 2 advskew 100 advbase 3 pass *** alias 10.0.1.10/24", "preempt 1"}));
    struct stat st {};
    ASSERT_EQ(::stat(lkg.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read_ha_lkg(lkg).value(), config);

    // The next apply tears the previous set down first.
    ops.calls.clear();
    config.failover_mode = FailoverMode::NonPreemptive;
    config.carp.pop_back();
    ASSERT_TRUE(apply_ha(ops, lkg, config));
    EXPECT_EQ(ops.calls.at(1), "ifconfig em0 inet 10.0.0.10/24 -alias");
    EXPECT_EQ(ops.calls.at(2), "ifconfig em0 inet 10.0.1.10/24 -alias");
    EXPECT_EQ(ops.calls.back(), "preempt 0");
}

TEST_F(HaApply, FailureRemovesTheAliasesOfThisCallOnly) {
    config.carp.push_back({3, "em1", "10.0.2.10/24", "p3", 0, 1});
    ops.failing = {"ifconfig em0 vhid 2 advskew 100 advbase 3 pass *** alias 10.0.1.10/24"};
    LogCapture logs;
    const auto failed = apply_ha(ops, lkg, config);
    ASSERT_FALSE(failed);
    EXPECT_EQ(display_ha_error(failed.error()),
              "ifconfig em0 vhid 2 advskew 100 advbase 3 pass *** alias 10.0.1.10/24: failed (code 1): bad");
    EXPECT_EQ(std::vector<std::string>(ops.calls.end() - 2, ops.calls.end()),
              (std::vector<std::string>{"ifconfig em0 vhid 2 advskew 100 advbase 3 pass *** alias 10.0.1.10/24",
                                        "ifconfig em0 inet 10.0.0.10/24 -alias"}));
    EXPECT_FALSE(read_ha_lkg(lkg).value());
    EXPECT_EQ(ops.aliases, (std::map<std::string, std::vector<std::string>>{}));
    expect_no_password(logs);

    // An LKG that cannot be read gives nothing to put back, and what this call set may be what
    // served before it (the same addresses): it stays, and the record keeps it known.
    dir.write("ha.json", "{");
    FakeHaOps host;
    host.failing = ops.failing;
    LogCapture unread_logs;
    ASSERT_FALSE(apply_ha(host, lkg, config));
    EXPECT_EQ(host.aliases.size(), 1u);
    EXPECT_TRUE(host.aliases.contains("em0 10.0.0.10/24"));
    EXPECT_EQ(host.calls.back(), "ifconfig em0 vhid 2 advskew 100 advbase 3 pass *** alias 10.0.1.10/24");
    EXPECT_THAT(unread_logs.texts(),
                ::testing::Contains("HA LKG is unreadable: the CARP aliases of the failed apply are left in the "
                                    "kernel, as the previous set may have held them"));
    EXPECT_TRUE(std::filesystem::exists(dir.file("ha-intent.json")));
    std::filesystem::remove(dir.file("ha-intent.json"));
    std::filesystem::remove(lkg);

    ops.calls.clear();
    ops.failing = {"kldload"};
    EXPECT_EQ(display_ha_error(apply_ha(ops, lkg, config).error()),
              "HA kernel modules are not available: Failed to load kernel module carp: x");
    EXPECT_EQ(ops.calls, std::vector<std::string>{"kldload"});
}

TEST_F(HaApply, FailureOverARunningSetAppliesThatSetAgain) {
    ASSERT_EQ(apply_ha(ops, lkg, config), "Deploy HA done");
    const FakeHaOps running = ops;
    ASSERT_EQ(running.aliases, aliases_of(config));
    const std::string saved = file_text(lkg);

    HaConfig next = config;
    next.failover_mode = FailoverMode::NonPreemptive;
    next.pfsync.syncpeer = json::Ipv4Address::parse("10.9.9.9");
    next.carp = {{1, "em0", "10.0.0.10/24", "n3w-secret1", 50, 1},
                 {4, "em1", "10.0.4.10/24", "n3w-secret4", 0, 1},
                 {5, "em1", "10.0.5.10/24", "n3w-secret5", 0, 1}};
    const std::string tmp = lkg + ".tmp";
    const struct {
        std::string failing;
        std::string error;
    } cases[] = {
        {"ifconfig pfsync0 syncpeer 10.9.9.9", "ifconfig pfsync0 syncpeer 10.9.9.9: failed (code 1): bad"},
        {"ifconfig em1 vhid 5 advskew 0 advbase 1 pass *** alias 10.0.5.10/24",
         "ifconfig em1 vhid 5 advskew 0 advbase 1 pass *** alias 10.0.5.10/24: failed (code 1): bad"},
        {"preempt 0", "preempt refused"},
        // Every command succeeds but the LKG cannot be saved: the file still holds the old set.
        {"", "Failed to create " + tmp + ": Is a directory (os error 21)"},
    };
    for (const auto& c : cases) {
        FakeHaOps host = running;
        host.failing = {c.failing};
        testing::RefusedRenames refused;
        if (c.failing.empty()) {
            std::filesystem::create_directories(tmp + "/in-the-way");
            refused.refuse(tmp);  // nor can it be moved aside
        }
        LogCapture logs;
        const auto failed = apply_ha(host, lkg, next);
        ASSERT_FALSE(failed) << c.failing;
        EXPECT_EQ(display_ha_error(failed.error()), c.error);
        EXPECT_EQ(host.aliases, running.aliases) << c.failing;
        EXPECT_EQ(host.pfsync, running.pfsync) << c.failing;
        EXPECT_EQ(host.preempt, 1) << c.failing;
        EXPECT_EQ(file_text(lkg), saved);
        EXPECT_THAT(logs.texts(), ::testing::Contains("Previous HA configuration restored: 2 vhid(s)")) << c.failing;
        expect_no_password(logs);
        std::filesystem::remove_all(tmp);
    }

    // The restore is best effort: a step it cannot take is logged, the rest comes back, and the
    // error is still the apply's.
    FakeHaOps host = running;
    host.failing = {cases[1].failing, "ifconfig em0 vhid 1 advskew 0 advbase 1 pass *** alias 10.0.0.10/24"};
    LogCapture logs;
    const auto failed = apply_ha(host, lkg, next);
    ASSERT_FALSE(failed);
    EXPECT_EQ(display_ha_error(failed.error()), cases[1].error);
    auto partly = running.aliases;
    partly.erase("em0 10.0.0.10/24");
    EXPECT_EQ(host.aliases, partly);
    EXPECT_EQ(host.preempt, 1);
    EXPECT_THAT(logs.texts(), ::testing::Contains("Failed to restore the previous HA configuration: ifconfig em0 vhid 1 "
                                                    "advskew 0 advbase 1 pass *** alias 10.0.0.10/24: failed (code 1): bad"));
    EXPECT_THAT(logs.texts(), ::testing::Not(::testing::Contains(::testing::StartsWith("Previous HA configuration"))));
    expect_no_password(logs);
}

TEST(HaLkg, ReadStrictly) {
    TempDir dir;
    const std::string path = dir.file("ha.json");
    HaConfig config = config_of(kParams);
    config.pfsync.syncpeer = json::Ipv4Address::parse("10.9.9.2");
    const std::string text = write_ha_lkg_text(config);
    dir.write("ha.json", text);
    EXPECT_EQ(read_ha_lkg(path).value(), config);

    const std::pair<std::string, std::string> cases[] = {
        {R"({"failover_mode": "PREEMPTIVE", "pfsync": {"syncdev": "em2"}, "carp": [], "carp": []})",
         "duplicate field `carp` at line 1 column 81"},
        {"{\n  \"failover_mode\": \"PREEMPTIVE\",\n  \"pfsync\": {\"syncdev\": \"em2\", \"syncdev\": \"em3\"},\n"
         "  \"carp\": []\n}",
         "duplicate field `syncdev` at line 3 column 41"},
        {text + "\n{}", "trailing characters at line 30 column 1"},
        {text + " x", "trailing characters at line 29 column 3"},
        {R"({"failover_mode": "PREEMPTIVE", "pfsync": {"syncdev": "em2", "syncpeer": "10.9.9.02"}, "carp": []})",
         "invalid IPv4 address syntax at line 1 column 84"},
        {"", "EOF while parsing a value at line 1 column 0"},
    };
    for (const auto& [lkg_text, reader_text] : cases) {
        dir.write("ha.json", lkg_text);
        const auto read = read_ha_lkg(path);
        EXPECT_EQ(read ? std::string("<ok>") : display_ha_error(read.error()),
                  "Failed to parse " + path + ": " + reader_text)
            << lkg_text;
    }
}

TEST_F(HaApply, InitHa) {
    LogCapture logs;
    const auto none = init_ha(ops, lkg);
    EXPECT_FALSE(none.restored);
    EXPECT_FALSE(none.failure);
    dir.write("ha.json", "{\"carp\": 1,");
    const auto broken = init_ha(ops, lkg);
    EXPECT_FALSE(broken.restored);
    EXPECT_THAT(broken.failure.value_or(""),
                ::testing::StartsWith("HA LKG is present but unusable: Failed to parse " + lkg + ": "));
    dir.write("ha.json", write_ha_lkg_text(config));
    ops.demotion = 240;
    ops.calls.clear();
    const auto restored = init_ha(ops, lkg);
    EXPECT_EQ(restored.restored, config);
    EXPECT_FALSE(restored.failure);
    EXPECT_EQ(logs.events().back().text, "Restored HA configuration from LKG: 2 vhid(s)");
    ops.failing = {"kldload"};
    const auto failed = init_ha(ops, lkg);
    EXPECT_FALSE(failed.restored);
    EXPECT_EQ(failed.failure,
              "Failed to restore HA configuration: HA kernel modules are not available: Failed to load kernel module "
              "carp: x");
}

// What the daemon cannot use at the LKG (a directory, a fifo, a link, text that is not UTF-8) is
// moved aside at start-up, and the restore failed naming it and where it went, whichever read met
// it first: the restore's own, or the clean-up of an apply's record left beside it. Garbage that
// reads as text fails the restore too. The aliases on the host are left as they are, and the apply
// after either works.
TEST_F(HaApply, DamagedLkgBlocksNothing) {
    auto cases = testing::unreadable_files("{\"carp\": [], \"caf\xe9\": 1}");
    cases.push_back({"garbage", [](const std::string& path) { std::ofstream(path, std::ios::trunc) << "{\"carp\": 1,"; },
                     ""});
    for (const bool record_left : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.kind) + (record_left ? ", beside a record left" : ""));
            FakeHaOps host;
            ASSERT_EQ(apply_ha(host, lkg, config), "Deploy HA done");
            const auto aliases = host.aliases;
            // An apply cut short: one of its aliases on the host (the LKG's too), one that never came to be.
            if (record_left) {
                dir.write("ha-intent.json", R"({"carp": [{"vhid": 1, "iface": "em0", "vip": "10.0.0.10/24"},
                                                         {"vhid": 9, "iface": "em0", "vip": "10.0.9.10/24"}]})");
            }
            testing::clear_moved_aside(lkg);
            c.make(lkg);
            LogCapture logs;
            const auto started = init_ha(host, lkg);
            EXPECT_FALSE(started.restored);
            EXPECT_EQ(host.aliases, aliases);
            if (c.reason.empty()) {
                EXPECT_THAT(started.failure.value_or(""), ::testing::StartsWith("HA LKG is present but unusable: "));
            } else {
                const auto aside = testing::moved_aside(lkg);
                ASSERT_EQ(aside.size(), 1u);
                std::string told = testing::lkg_moved_aside_text(lkg, aside[0], c.reason);
                // Which of the record's aliases the LKG held is unknown: none is removed.
                if (record_left) {
                    told += "; CARP aliases of an interrupted apply not removed: " + lkg + " was moved aside as " +
                            aside[0];
                }
                EXPECT_EQ(started.failure, told);
                EXPECT_THAT(logs.texts(), ::testing::Contains(testing::moved_aside_line(lkg, aside[0], c.reason)));
            }
            EXPECT_EQ(apply_ha(host, lkg, config), "Deploy HA done");
            EXPECT_EQ(read_ha_lkg(lkg).value(), config);
            std::filesystem::remove(dir.file("ha-intent.json"));
        }
    }
}

// An LKG moved aside by a start stays unknown until a deploy replaces it: every later start fails
// the restore naming it and where it went, leaving the aliases as they are; the deploy after it
// meets the unreadable LKG (its warning, none of the previous set's aliases torn down), never "no
// LKG", and a failed one puts back none of what it set, which may be what served; once a deploy
// saved its own the next start restores that.
TEST_F(HaApply, LkgMovedAsideIsUnreadableUntilADeployReplacesIt) {
    for (const auto& c : testing::unreadable_files("{\"carp\": [], \"caf\xe9\": 1}")) {
        SCOPED_TRACE(c.kind);
        FakeHaOps host;
        ASSERT_EQ(apply_ha(host, lkg, config), "Deploy HA done");
        const auto aliases = host.aliases;
        testing::clear_moved_aside(lkg);
        c.make(lkg);
        const auto first = init_ha(host, lkg);
        const auto aside = testing::moved_aside(lkg);
        ASSERT_EQ(aside.size(), 1u);
        const std::string told = testing::lkg_moved_aside_text(lkg, aside[0], c.reason);
        EXPECT_EQ(first.failure, told);
        for (int start = 2; start <= 3; ++start) {
            host.calls.clear();
            const auto later = init_ha(host, lkg);
            EXPECT_FALSE(later.restored) << "start " << start;
            EXPECT_EQ(later.failure, told) << "start " << start;
            EXPECT_EQ(host.aliases, aliases) << "start " << start;
        }

        // A deploy of the set that served, which fails after setting its aliases: what it set may be
        // what served (the previous set is unknown), so its put-back removes none of it.
        host.failing = {"preempt 0", "preempt 1"};
        EXPECT_FALSE(apply_ha(host, lkg, config).has_value());
        EXPECT_EQ(host.aliases, aliases);
        host.failing.clear();

        HaConfig other = config;
        for (auto& v : other.carp) v.vip = "10.0.7." + std::to_string(v.vhid) + "/24";
        LogCapture logs;
        ASSERT_EQ(apply_ha(host, lkg, other), "Deploy HA done");
        EXPECT_THAT(logs.texts(), ::testing::Contains(
                                      "HA LKG is unreadable, aliases of the previous set are left in the kernel: "
                                      "Failed to read " + lkg + ": " + c.reason + "; it was moved aside as " +
                                      aside[0]));
        EXPECT_THAT(logs.texts(), ::testing::Not(::testing::Contains("No HA LKG to tear down")));
        for (const auto& [alias, args] : aliases) EXPECT_TRUE(host.aliases.contains(alias)) << alias << " torn down";
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(lkg + ".moved-aside")));

        const auto restored = init_ha(host, lkg);
        EXPECT_EQ(restored.failure, std::nullopt);
        EXPECT_EQ(restored.restored, other);
    }
}

// HA in the cases of the intent record (tests/support/intent_record_cases.hpp): an entry is a
// CARP alias, set by the vhids of an apply of kParams' settings.
struct HaRecord {
    using Host = FakeHaOps;
    using Entry = CarpVhid;
    using Set = std::vector<CarpVhid>;
    static constexpr const char* lkg_name = "ha.json";
    static constexpr const char* intent_name = "ha-intent.json";

    static Entry entry(int i) {
        return Set{{1, "em0", "10.0.0.10/24", "s3cret", 0, 1},
                   {2, "em0", "10.0.1.10/24", "s3cret2", 100, 3},
                   {4, "em1", "10.0.4.10/24", "n3w-secret4", 0, 1},
                   {5, "em1", "10.0.5.10/24", "n3w-secret5", 0, 1}}
            .at(i);
    }
    static Entry variant_of(const Entry& v) { return {v.vhid, v.iface, v.vip, "n3w-secret1", 50, 1}; }
    static Entry foreign() { return {9, "em5", "10.0.9.9/24", "x", 0, 1}; }
    static bool deploy(Host& host, const std::string& lkg, const Set& set, const utils::CommandBudget& budget) {
        HaConfig config = config_of(kParams);
        config.carp = set;
        return apply_ha(host, lkg, config, budget).has_value();
    }
    static std::optional<std::string> start(Host& host, const std::string& lkg) {
        const auto outcome = init_ha(host, lkg);
        // The LKG comes back whenever it can be read (not moved aside), whatever was left beside it.
        const bool unread = outcome.failure && (outcome.failure->starts_with("HA LKG is present but unusable") ||
                                                outcome.failure->starts_with("LKG " + lkg + " is unusable"));
        if (!unread) {
            EXPECT_TRUE(outcome.restored);
        }
        return outcome.failure;
    }
    static Set on_host(const Host& host) {
        Set out;
        for (const auto& [key, a] : host.aliases) {
            out.push_back({static_cast<std::uint8_t>(std::stoi(a.at(2))), a.at(0), a.at(10), a.at(8),
                           static_cast<std::uint8_t>(std::stoi(a.at(4))), static_cast<std::uint8_t>(std::stoi(a.at(6)))});
        }
        return out;
    }
    static void put_on_host(Host& host, const Set& set) {
        for (const auto& v : set) host.aliases[v.iface + " " + v.vip] = build_carp_alias_args(v);
    }
    static std::string create_call(const Entry& v) { return "ifconfig " + mask_ifconfig_args(build_carp_alias_args(v)); }
    static std::string remove_call(const Entry& v) {
        return "ifconfig " + mask_ifconfig_args(build_carp_alias_removal_args(v));
    }
    static void refuse(Host& host, const std::string& call) { host.failing.insert(call); }
    static std::string not_cleared_prefix() { return "CARP aliases of an interrupted apply not removed: "; }
    static std::string not_cleared(const Entry& v) { return not_cleared_prefix() + remove_call(v) + ": failed (code 1): bad"; }
    // The record names the aliases, never their passwords.
    static std::string record_text(const Set& set) {
        std::string text = "{\n  \"carp\": [";
        for (std::size_t i = 0; i < set.size(); ++i) {
            text += std::string(i == 0 ? "" : ",") + "\n    {\n      \"iface\": \"" + set[i].iface + "\",\n      \"vhid\": " +
                    std::to_string(set[i].vhid) + ",\n      \"vip\": \"" + set[i].vip + "\"\n    }";
        }
        return text + (set.empty() ? "]\n}" : "\n  ]\n}");
    }
    static void check_logs(LogCapture& logs) { expect_no_password(logs); }
};

}  // namespace
}  // namespace zelkor::ha

namespace zelkor::testing {
INSTANTIATE_TYPED_TEST_SUITE_P(Ha, IntentRecordCases, ha::HaRecord);
}  // namespace zelkor::testing

namespace zelkor::ha {
namespace {

// The record left for the next start is root's alone, like the LKG beside it, and keeps the form
// that records already on disk have, so that a start after an upgrade still reads them.
TEST_F(HaApply, KeptRecordIsRootsAloneInItsLastingForm) {
    ASSERT_EQ(apply_ha(ops, lkg, config), "Deploy HA done");
    EXPECT_EQ(ha_intent_path(kHaLkgPath), kHaIntentPath);
    const std::string intent = ha_intent_path(lkg);
    HaConfig next = config;
    next.carp = {{4, "em1", "10.0.4.10/24", "n3w-secret4", 0, 1}, {5, "em1", "10.0.5.10/24", "n3w-secret5", 0, 1}};
    FakeHaOps host = ops;
    host.failing = {"ifconfig em1 vhid 5 advskew 0 advbase 1 pass *** alias 10.0.5.10/24",
                    "ifconfig em1 inet 10.0.4.10/24 -alias"};
    ASSERT_FALSE(apply_ha(host, lkg, next));

    struct stat st {};
    ASSERT_EQ(::stat(intent.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(file_text(intent),
              "{\n  \"carp\": [\n"
              "    {\n      \"iface\": \"em1\",\n      \"vhid\": 4,\n      \"vip\": \"10.0.4.10/24\"\n    },\n"
              "    {\n      \"iface\": \"em1\",\n      \"vhid\": 5,\n      \"vip\": \"10.0.5.10/24\"\n    }\n"
              "  ]\n}");

    host.failing.clear();
    const auto outcome = init_ha(host, lkg);
    EXPECT_EQ(outcome.failure, std::nullopt);
    EXPECT_EQ(host.aliases, aliases_of(config));
    EXPECT_FALSE(std::filesystem::exists(intent));
}

// A record naming an interface that has gone since: its aliases went with it, so the record
// counts as cleared and "ha" does not fail at every start.
TEST_F(HaApply, RecordOnAVanishedInterfaceCountsAsCleared) {
    ASSERT_EQ(apply_ha(ops, lkg, config), "Deploy HA done");
    const std::string intent = ha_intent_path(lkg);
    HaConfig next = config;
    next.carp = {{9, "em9", "10.0.9.10/24", "n3w-secret9", 0, 1}};
    FakeHaOps host = ops;
    host.stop_at = "ifconfig em9 vhid 9 advskew 0 advbase 1 pass *** alias 10.0.9.10/24";
    ASSERT_FALSE(apply_ha(host, lkg, next));
    ASSERT_TRUE(std::filesystem::exists(intent));

    host.stopped = false;
    host.stop_at.clear();
    host.gone = {"em9"};
    host.absent_says = true;
    LogCapture logs;
    const auto outcome = init_ha(host, lkg);
    EXPECT_EQ(outcome.restored, config);
    EXPECT_EQ(outcome.failure, std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(intent));
    // And the next start has nothing left to do.
    EXPECT_EQ(init_ha(host, lkg).failure, std::nullopt);
}

// A set of 16 vhids on a slow host, where every ifconfig and sysctl takes a second and a half:
// applying it over another of 16 runs some 50 commands, and failing at its last step as many again
// to put the running set back (some 150 s in all). Each has the time its own commands need, so the
// running set comes back whole and no command is cut short (none is given the last fraction of a
// second, to time out "after 0s"); the start-up restore of such a set has its time as well.
TEST_F(HaApply, SixteenVhidsOnASlowHostHaveTheirTime) {
    HaConfig running = config, next = config;
    running.carp.clear();
    next.carp.clear();
    for (std::uint8_t vhid = 1; vhid <= 16; ++vhid) {
        const std::string vip = std::to_string(vhid) + ".10/24";
        running.carp.push_back({vhid, "em0", "10.0." + vip, "s3cret", 0, 1});
        next.carp.push_back({vhid, "em1", "10.1." + vip, "n3w-secret", 0, 1});
    }
    ops.slow = std::chrono::milliseconds(1500);
    ASSERT_EQ(apply_ha(ops, lkg, running, ops.budget()), "Deploy HA done");
    ASSERT_EQ(apply_ha(ops, lkg, next, ops.budget()), "Deploy HA done");
    EXPECT_EQ(ops.aliases, aliases_of(next));

    ASSERT_EQ(apply_ha(ops, lkg, running, ops.budget()), "Deploy HA done");
    ops.failing = {"ifconfig " + mask_ifconfig_args(build_carp_alias_args(next.carp.back()))};
    ops.limits.clear();
    LogCapture logs;
    const auto started = ops.now;
    const auto failed = apply_ha(ops, lkg, next, ops.budget());
    ASSERT_FALSE(failed);
    EXPECT_EQ(display_ha_error(failed.error()),
              "ifconfig em1 vhid 16 advskew 0 advbase 1 pass *** alias 10.1.16.10/24: failed (code 1): bad");
    EXPECT_GT(ops.now - started, std::chrono::seconds(140));
    EXPECT_EQ(ops.aliases, aliases_of(running));
    EXPECT_FALSE(std::filesystem::exists(ha_intent_path(lkg)));
    EXPECT_THAT(logs.texts(), ::testing::Contains("Previous HA configuration restored: 16 vhid(s)"));
    for (const auto limit : ops.limits) EXPECT_GE(limit, utils::kLeastCommandTime);
    for (const auto& text : logs.texts()) EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("timed out")));
    expect_no_password(logs);

    ops.failing.clear();
    const auto restored = init_ha(ops, lkg, ops.budget());
    EXPECT_EQ(restored.failure, std::nullopt);
    EXPECT_EQ(restored.restored, running);
}

// Once the changes' time has gone nothing more is changed: the error names that time.
TEST_F(HaApply, ChangesOutOfTimeSayWhichTime) {
    ASSERT_EQ(apply_ha(ops, lkg, config), "Deploy HA done");
    ops.hang_all = true;
    const auto failed = apply_ha(ops, lkg, config_of(kParams), ops.budget());
    ASSERT_FALSE(failed);
    EXPECT_EQ(display_ha_error(failed.error()), "HA apply did not end within 60s");
}

// In a process of its own, as a stop lasts until the process ends: a stop that begins during an
// apply over a running set ends its changes at once and gives the putting back of that set what
// is left of its window (none here); each text names the time that work had, not its budget.
void stop_during_an_apply(const std::string& lkg, const HaConfig& config) {
    LogCapture logs;
    FakeHaOps ops;
    if (!apply_ha(ops, lkg, config, ops.budget())) std::_Exit(2);
    std::string first_alias;
    for (const auto& call : ops.calls) {
        if (call.find(" alias ") != std::string::npos) {
            first_alias = call;
            break;
        }
    }
    if (first_alias.empty()) std::_Exit(3);
    // Every command takes a second; the stop begins once the first alias is made.
    ops.slow = std::chrono::seconds(1);
    ops.stop_begins_at = first_alias;
    const auto started = ops.now;
    const auto failed = apply_ha(ops, lkg, config, ops.budget());
    const auto had = std::chrono::duration_cast<std::chrono::seconds>(ops.stop_began_on - started).count();
    if (had < 2 || failed || display_ha_error(failed.error()) != fmt::format("HA apply did not end within {}s", had)) {
        std::_Exit(4);
    }
    for (const auto& e : logs.events()) {
        if (e.text == "Failed to restore the previous HA configuration: HA apply did not end within 0s") std::_Exit(0);
    }
    std::_Exit(5);
}

TEST_F(HaApply, CutByAStopTheTextsNameTheTimeTheWorkHad) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(stop_during_an_apply(lkg, config), ::testing::ExitedWithCode(0), "");
}

TEST(HaStatus, FromIfconfigListings) {
    FakeHaOps ops;
    ops.states = 17;
    ops.demotion = 240;
    ops.shown["em0"] = up_iface("em0", "\tcarp: MASTER vhid 10 advbase 1 advskew 5\n\tcarp: BACKUP vhid 1 advbase 1\n");
    HaConfig c = config_of(kParams);
    auto s = get_ha_status(ops, c);
    ASSERT_TRUE(s);
    EXPECT_EQ(json::write_compact(*s),
              R"({"carp":[{"advskew":0,"iface":"em0","state":"BACKUP","vhid":1},{"advskew":100,"iface":"em0",)"
              R"("state":"UNKNOWN","vhid":2}],"consolidated":"MIXED","demotion":240,)"
              R"("pfsync":{"state_count":17,"syncdev":"em2","syncpeer":null}})");
    EXPECT_EQ(std::count(ops.calls.begin(), ops.calls.end(), "show em0"), 1);

    const std::pair<const char*, const char*> consolidated[] = {
        {"\tcarp: MASTER vhid 1\n\tcarp: MASTER vhid 2\n", "MASTER"},
        {"\tcarp: BACKUP vhid 1\n\tcarp: BACKUP vhid 2 advskew 9\n", "BACKUP"},
        {"\tcarp: INIT vhid 1\n\tcarp: INIT vhid 2\n", "MIXED"},
    };
    for (const auto& [lines, want] : consolidated) {
        ops.shown["em0"] = up_iface("em0", lines);
        EXPECT_EQ(get_ha_status(ops, c).value()["consolidated"], want) << lines;
    }
    ops.failing = {"pfctl -si"};
    EXPECT_EQ(display_ha_error(get_ha_status(ops, c).error()), "pfctl -si: failed (code 1): x");
    EXPECT_EQ(find_u8_after({"vhid", "x", "vhid", "3"}, "vhid"), std::nullopt);
}

TEST(DemotionTracker, DownDetectionAndCycles) {
    const std::pair<std::string, bool> outputs[] = {
        {up_iface("em1"), false},
        {"em1: flags=8802<BROADCAST,SIMPLEX,MULTICAST> metric 0 mtu 1500\n\tstatus: active\n", true},
        {up_iface("em1").substr(0, up_iface("em1").size() - 15) + "\tstatus: no carrier\n", true},
        {"em1: flags=8843 metric 0\nlater flags=1<UPPER>\n", true},
        {"", false},
    };
    for (const auto& [text, down] : outputs) EXPECT_EQ(interface_is_down(text), down) << text;

    FakeHaOps ops;
    HaConfig c = config_of(kParams);
    c.uplink_track = {"em3", "em1", "em0", "em1"};
    EXPECT_EQ(tracked_uplinks(c), (std::vector<std::string>{"em1", "em3"}));
    ops.shown["em1"] = "em1: flags=8802<BROADCAST> mtu 1500\n";
    ops.shown["em3"] = up_iface("em3");
    LogCapture logs;
    EXPECT_EQ(demotion_cycle(ops, c, 0), 240);
    EXPECT_EQ(logs.events().back().text, "CARP demotion contribution 0 -> 240 (down: [\"em1\"])");
    ops.shown["em3"] = "em3: flags=0<> mtu 1500\n";
    EXPECT_EQ(demotion_cycle(ops, c, 240), 480);
    ops.failing = {"demotion -480"};
    ops.shown["em1"] = up_iface("em1");
    ops.shown.erase("em3");  // gone: counted as not down
    EXPECT_EQ(demotion_cycle(ops, c, 480), 480);
    ops.failing.clear();
    EXPECT_EQ(demotion_cycle(ops, c, 480), 0);
    EXPECT_EQ(ops.demotion, 0);
    EXPECT_EQ(logs.events().back().text, "CARP demotion contribution 480 -> 0 (down: [])");

    TempDir dir;
    const std::string file = dir.file("demotion");
    record_demotion(480, file);
    ops.demotion = 480;
    EXPECT_EQ(take_back_demotion(ops, file), 0);
    EXPECT_EQ(ops.demotion, 0);
    EXPECT_FALSE(std::filesystem::exists(file));
    record_demotion(240, file);
    ops.failing = {"demotion -240"};
    EXPECT_EQ(take_back_demotion(ops, file), 240);
    ops.failing.clear();
    EXPECT_EQ(withdraw_demotion(ops, 240, file), 0);
    EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
}  // namespace zelkor::ha
