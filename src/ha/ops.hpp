#pragma once
// Every contact of the HA code with the host: ifconfig, sysctl, pfctl and kldload.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "ha/error.hpp"
#include "utils/command_runner.hpp"

namespace zelkor::ha {

inline constexpr std::string_view kLogHa = "zelkor_edge_daemon::ha";

template <class T>
using HaResult = tl::expected<T, HaError>;

// `limit`: how long the command(s) of one operation may run; less than the command time-out when
// the apply it is part of has less time left.
class HaSystemOps {
public:
    virtual ~HaSystemOps() = default;
    virtual HaResult<std::string> run_ifconfig(const std::vector<std::string>& args,
                                               std::chrono::nanoseconds limit = utils::kCommandTimeout) = 0;
    // The kernel adds a written value to its counter, so this is relative.
    virtual HaResult<void> adjust_carp_demotion(std::int32_t delta) = 0;
    virtual HaResult<std::int32_t> read_carp_demotion() = 0;
    virtual HaResult<void> set_carp_preempt(std::int32_t value, std::chrono::nanoseconds limit = utils::kCommandTimeout) = 0;
    // Of "ifconfig NAME", the lines the HA code reads (shown_interface_line): its flags, its CARP
    // lines and its link status; its addresses, which may run to many thousands, are left out.
    virtual HaResult<std::string> show_interface(const std::string& name) = 0;
    // Which of the interfaces `asked` the host has, all in one call ("ifconfig -l"), each once, in
    // the order of the listing; the host's other names are not kept.
    virtual HaResult<std::vector<std::string>> list_interfaces(const std::vector<std::string>& asked) = 0;
    virtual HaResult<std::uint64_t> pf_state_count() = 0;
    virtual HaResult<void> load_ha_modules(std::chrono::nanoseconds limit = utils::kCommandTimeout) = 0;
};

struct HaPrograms {
    std::string ifconfig = "/sbin/ifconfig";
    std::string sysctl = "/sbin/sysctl";
    std::string pfctl = "/sbin/pfctl";
    std::string kldload = "/sbin/kldload";
};

class HaSystem final : public HaSystemOps {
public:
    HaSystem();
    HaSystem(utils::CommandRunner runner, HaPrograms programs);

    HaResult<std::string> run_ifconfig(const std::vector<std::string>& args,
                                       std::chrono::nanoseconds limit = utils::kCommandTimeout) override;
    HaResult<void> adjust_carp_demotion(std::int32_t delta) override;
    HaResult<std::int32_t> read_carp_demotion() override;
    HaResult<void> set_carp_preempt(std::int32_t value, std::chrono::nanoseconds limit = utils::kCommandTimeout) override;
    HaResult<std::string> show_interface(const std::string& name) override;
    HaResult<std::vector<std::string>> list_interfaces(const std::vector<std::string>& asked) override;
    HaResult<std::uint64_t> pf_state_count() override;
    HaResult<void> load_ha_modules(std::chrono::nanoseconds limit = utils::kCommandTimeout) override;

private:
    utils::CommandRunner runner_;
    HaPrograms programs_;
};

// The arguments joined by blanks, each one after a "pass" replaced by "***".
std::string mask_ifconfig_args(const std::vector<std::string>& args);
// `text` with every password of `args` (the argument after "pass") replaced by "***" where it
// stands as a word of its own (not inside a longer run of letters and digits), for error texts
// that a program may have built from its arguments.
std::string scrub_passwords(std::string text, const std::vector<std::string>& args);

// Whether show_interface keeps `line` of "ifconfig NAME": one that holds "flags=", or whose first
// word (after blanks) begins with "carp:" or "status:".
bool shown_interface_line(std::string_view line);

// The count of "current entries" in `pfctl -si` output.
std::optional<std::uint64_t> parse_pf_state_count(std::string_view text);
std::optional<std::int32_t> parse_demotion(std::string_view text);

}  // namespace zelkor::ha
