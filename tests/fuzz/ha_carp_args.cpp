// An HA configuration that validates gives ifconfig argument vectors that mean what they say:
// each CARP alias is "IFACE vhid N advskew N advbase N pass PASS alias VIP" and its removal
// "IFACE inet VIP -alias", the pfsync commands name their device, and no argument is empty, holds
// a NUL (the program would see it cut there) or, outside the password, a blank or control
// character; the interface and address never begin with "-", which ifconfig reads as a negated
// keyword. Both readers feed it: the deploy params and the LKG text read at start-up.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "ha/ha.hpp"
#include "ha/records.hpp"

using namespace zelkor;

namespace {

// Every probed uplink exists: validation then depends on the request alone.
class PresentHost final : public ha::HaSystemOps {
public:
    explicit PresentHost(std::vector<std::string> interfaces) : interfaces_(std::move(interfaces)) {}
    ha::HaResult<std::string> run_ifconfig(const std::vector<std::string>&, std::chrono::nanoseconds) override {
        return std::string();
    }
    ha::HaResult<void> adjust_carp_demotion(std::int32_t) override { return {}; }
    ha::HaResult<std::int32_t> read_carp_demotion() override { return 0; }
    ha::HaResult<void> set_carp_preempt(std::int32_t, std::chrono::nanoseconds) override { return {}; }
    ha::HaResult<std::string> show_interface(const std::string&) override {
        return std::string("flags=8843<UP,BROADCAST,RUNNING,SIMPLEX,MULTICAST> metric 0 mtu 1500\n");
    }
    ha::HaResult<std::vector<std::string>> list_interfaces(const std::vector<std::string>&) override {
        return interfaces_;
    }
    ha::HaResult<std::uint64_t> pf_state_count() override { return 0; }
    ha::HaResult<void> load_ha_modules(std::chrono::nanoseconds) override { return {}; }

private:
    std::vector<std::string> interfaces_;
};

std::string joined(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& a : args) out += a + '|';
    return out;
}

// An argument as exec hands it over: nothing empty, no NUL.
void check_arg(const std::vector<std::string>& args, const std::string& arg) {
    if (arg.empty()) fuzz::fail_invariant("empty argument", joined(args));
    if (arg.find('\0') != std::string::npos) fuzz::fail_invariant("NUL inside an argument", joined(args));
}

// An argument ifconfig reads as one plain word: no blank or control character, no leading "-".
void check_word(const std::vector<std::string>& args, const std::string& arg) {
    check_arg(args, arg);
    if (arg.front() == '-') fuzz::fail_invariant("argument read as a negated keyword", joined(args));
    for (const char c : arg) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f) fuzz::fail_invariant("blank or control character in an argument", joined(args));
    }
}

void check_shape(const std::vector<std::string>& args, const std::vector<std::string_view>& keywords) {
    if (args.size() != keywords.size()) fuzz::fail_invariant("argument count changed", joined(args));
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (!keywords[i].empty() && args[i] != keywords[i]) fuzz::fail_invariant("keyword moved", joined(args));
    }
}

void check(const ha::HaConfig& config) {
    PresentHost host(config.uplink_track);
    if (ha::validate_ha_config(host, config)) return;
    for (const auto& v : config.carp) {
        const auto add = ha::build_carp_alias_args(v);
        check_shape(add, {"", "vhid", "", "advskew", "", "advbase", "", "pass", "", "alias", ""});
        for (const std::size_t i : {0, 2, 4, 6, 10}) check_word(add, add[i]);
        check_arg(add, add[8]);
        if (add[8] != v.pass) fuzz::fail_invariant("password changed on its way to ifconfig", joined(add));
        const auto remove = ha::build_carp_alias_removal_args(v);
        check_shape(remove, {"", "inet", "", "-alias"});
        check_word(remove, remove[0]);
        check_word(remove, remove[2]);
    }
    for (const auto& command : ha::build_pfsync_commands(config)) {
        if (command.empty() || command.front() != "pfsync0") fuzz::fail_invariant("pfsync command", joined(command));
        for (std::size_t i = 1; i < command.size(); ++i) {
            if (command[i].front() == '-') check_arg(command, command[i]);
            else check_word(command, command[i]);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (const auto value = fuzz::parse_input(data, size)) {
        if (const auto params = ha::DeployHaParams::from_json(*value)) check(params->config);
    }
    if (const auto lkg = ha::parse_ha_lkg_text(fuzz::as_text(data, size))) check(*lkg);
    return 0;
}
