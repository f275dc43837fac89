/*
 * Runs the host commands the HA code needs (ifconfig, sysctl, pfctl and kldload) through an
 * injected command runner, and turns their output or failure into HaResult values carrying
 * HaError. Free helpers parse the pfctl state count and the demotion value. Other helpers keep
 * CARP passwords out of error texts: mask_ifconfig_args hides the argument after "pass" in the
 * echoed command, and scrub_passwords hides the same password in the program's stderr.
 * show_interface and list_interfaces stream the output through OutputItems, so only the wanted
 * lines or names are held.
 */
#include "ha/ops.hpp"

#include <algorithm>
#include <cstddef>
#include <set>

#include <fmt/format.h>

#include "utils/freebsd/kernel.hpp"
#include "utils/secret_text.hpp"
#include "utils/text.hpp"

namespace zelkor::ha {
namespace {

// Read with "sysctl -n" and written through set_sysctl; a written value is added to the kernel's
// counter, so writes are deltas.
constexpr const char* kDemotion = "net.inet.carp.demotion";
constexpr const char* kPreempt = "net.inet.carp.preempt";

// What the listings read here may hold (utils/command_bounds.hpp).
using utils::kInterfaceShownMax;
using utils::kPfInfoMax;
using utils::kSysctlValueMax;

// The six ASCII white-space bytes, the same set std::isspace gives in the C locale but with no
// locale lookup.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

}  // namespace

// Example: {"vhid","1","pass","abc","advskew","0"} gives "vhid 1 pass *** advskew 0". A masked
// word never arms the mask itself, so {"pass","pass","x"} gives "pass *** x".
std::string mask_ifconfig_args(const std::vector<std::string>& args) {
    std::string out;
    bool mask_next = false;
    for (const auto& a : args) {
        if (!out.empty()) out += ' ';
        if (mask_next) {
            out += "***";
            mask_next = false;
            continue;
        }
        // A NUL never reaches a command; shown as an escape so the line stays one line.
        for (char c : a) out += c == '\0' ? std::string("\\0") : std::string(1, c);
        // A "pass" as the last argument leaves the flag set with nothing left to mask.
        mask_next = a == "pass";
    }
    return out;
}

namespace {

// A byte that continues a word: a letter, a digit, or part of a multi-byte character.
bool word_byte(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || c == '_' || u >= 0x80;
}

}  // namespace

// The ++i steps over the password, so a password that is itself "pass" is not taken as the
// keyword. An empty password is skipped, because it would match at every position.
std::string scrub_passwords(std::string text, const std::vector<std::string>& args) {
    // A trailing "pass" has no password after it and is ignored.
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] != "pass") continue;
        const std::string& secret = args[++i];
        if (secret.empty()) continue;
        // Only where the password stands as a word of its own: masked inside other words, the
        // stars would show which letters it is made of ("exi***t").
        std::size_t at = text.find(secret);
        while (at != std::string::npos) {
            const std::size_t end = at + secret.size();
            // Example: with password "abc", "bad key abc." is masked because a blank comes before
            // it and "." after it. In "xabc" the leading 'x' is a word byte, so it is left alone.
            const bool alone = (at == 0 || !word_byte(text[at - 1])) && (end == text.size() || !word_byte(text[end]));
            if (alone) {
                text.replace(at, secret.size(), "***");
                // The search resumes after the inserted stars, so a password made of '*' cannot
                // match its own replacement and loop forever.
                at = text.find(secret, at + 3);
            } else {
                // Moving one byte lets overlapping occurrences still be found.
                at = text.find(secret, at + 1);
            }
        }
    }
    return text;
}

// Scans line by line, dropping a trailing CR and leading blanks. It takes the first word after
// "current entries" on a line that starts with that key. Example: "  current entries      42   "
// gives 42. A line whose word does not parse is passed over and the search goes on, and nullopt
// means no line matched.
std::optional<std::uint64_t> parse_pf_state_count(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        // Steps past the newline. After the last line, pos exceeds the size and ends the loop.
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        while (!line.empty() && is_blank(line.front())) line.remove_prefix(1);
        constexpr std::string_view kKey = "current entries";
        if (!line.starts_with(kKey)) continue;
        std::string_view rest = line.substr(kKey.size());
        while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
        std::size_t n = 0;
        while (n < rest.size() && !is_blank(rest[n])) ++n;
        if (auto v = utils::parse_unsigned(rest.substr(0, n), UINT64_MAX)) return *v;
    }
    return std::nullopt;
}

// The bounds given to parse_signed keep the value in int32 range, so the cast below cannot narrow.
// Example: " -5\n" gives -5.
std::optional<std::int32_t> parse_demotion(std::string_view text) {
    auto v = utils::parse_signed(utils::trim(text), INT32_MIN, INT32_MAX);
    if (!v) return std::nullopt;
    return static_cast<std::int32_t>(*v);
}

// Uses the system runner and the default /sbin program paths from HaPrograms.
HaSystem::HaSystem() : runner_(utils::system_command_runner()) {}
HaSystem::HaSystem(utils::CommandRunner runner, HaPrograms programs)
    : runner_(std::move(runner)), programs_(std::move(programs)) {}

// Returns stdout. A NUL in any argument fails before anything runs, and the error quotes the
// arguments masked.
HaResult<std::string> HaSystem::run_ifconfig(const std::vector<std::string>& args, std::chrono::nanoseconds limit) {
    for (const auto& a : args) {
        // The argument vector would be cut at the NUL: the command would not be the one asked for.
        if (a.find('\0') != std::string::npos) {
            return tl::unexpected(HaError::ifconfig(
                fmt::format("ifconfig {}: an argument holds a NUL character", mask_ifconfig_args(args))));
        }
    }
    auto out = runner_.run(utils::CommandSpec{programs_.ifconfig, args, limit});
    if (!out) {
        // Masked before the summary cuts the output: a cut never leaves part of a password.
        utils::CommandError err = std::move(out.error());
        err.stderr_text = scrub_passwords(std::move(err.stderr_text), args);
        return tl::unexpected(HaError::ifconfig(
            fmt::format("ifconfig {}: {}", mask_ifconfig_args(args), utils::command_error_summary(err))));
    }
    return std::move(*out);
}

// The delta goes straight to sysctl. The caller keeps track of its own total contribution.
HaResult<void> HaSystem::adjust_carp_demotion(std::int32_t delta) {
    auto set = utils::freebsd::set_sysctl(kDemotion, delta, programs_.sysctl);
    if (!set) return tl::unexpected(HaError::sysctl(set.error().message));
    return {};
}

HaResult<std::int32_t> HaSystem::read_carp_demotion() {
    auto out = runner_.run(
        utils::CommandSpec{.program = programs_.sysctl, .args = {"-n", kDemotion}, .output_max = kSysctlValueMax});
    if (!out) {
        return tl::unexpected(
            HaError::sysctl(fmt::format("sysctl -n {}: {}", kDemotion, utils::command_error_summary(out.error()))));
    }
    auto v = parse_demotion(*out);
    if (!v) {
        return tl::unexpected(HaError::sysctl(fmt::format(
            "Unexpected {} value: {}", kDemotion, utils::cut_text(utils::trim(*out), utils::kProgramOutputMax))));
    }
    return *v;
}

HaResult<void> HaSystem::set_carp_preempt(std::int32_t value, std::chrono::nanoseconds limit) {
    auto set = utils::freebsd::set_sysctl(kPreempt, value, programs_.sysctl, limit);
    if (!set) return tl::unexpected(HaError::sysctl(set.error().message));
    return {};
}

// Example: "em0: flags=8843<UP,BROADCAST> mtu 1500" is kept for "flags=", and "\tcarp: MASTER vhid
// 1 advbase 1 advskew 0" is kept after its leading tab is dropped.
bool shown_interface_line(std::string_view line) {
    if (line.find("flags=") != std::string_view::npos) return true;
    while (!line.empty() && is_blank(line.front())) line.remove_prefix(1);
    return line.starts_with("carp:") || line.starts_with("status:");
}

HaResult<std::string> HaSystem::show_interface(const std::string& name) {
    const utils::CommandSpec spec{.program = programs_.ifconfig, .args = {name}, .output_max = kInterfaceShownMax};
    std::string kept;
    // Each line reaches the callback without its separator; kept lines are joined, each ending in
    // '\n'.
    utils::OutputItems lines("\n", [&](std::string_view line) {
        if (!shown_interface_line(line)) return;
        kept.append(line);
        kept.push_back('\n');
    });
    auto out = utils::run_streamed(runner_, spec, lines.sink());
    if (!out) {
        return tl::unexpected(
            HaError::ifconfig(fmt::format("ifconfig {}: {}", name, utils::command_error_summary(out.error()))));
    }
    // Reached only when the command succeeded; a failed run returns first and discards what was
    // kept.
    lines.finish();
    return kept;
}

HaResult<std::vector<std::string>> HaSystem::list_interfaces(const std::vector<std::string>& asked) {
    const utils::CommandSpec spec{.program = programs_.ifconfig, .args = {"-l"}, .output_max = kInterfaceShownMax};
    // One line of names separated by blanks: the ones asked for are kept as they pass.
    const std::set<std::string_view> wanted(asked.begin(), asked.end());
    std::set<std::string_view> seen;
    std::vector<std::string> names;
    utils::OutputItems words(
        " \t\n\r\v\f",
        [&](std::string_view name) {
            const auto it = wanted.find(name);
            if (it != wanted.end() && seen.insert(*it).second) names.emplace_back(name);
        },
        true);
    auto out = utils::run_streamed(runner_, spec, words.sink());
    if (!out) {
        return tl::unexpected(
            HaError::ifconfig(fmt::format("ifconfig -l: {}", utils::command_error_summary(out.error()))));
    }
    words.finish();
    return names;
}

HaResult<std::uint64_t> HaSystem::pf_state_count() {
    auto out = runner_.run(utils::CommandSpec{.program = programs_.pfctl, .args = {"-si"}, .output_max = kPfInfoMax});
    if (!out) {
        return tl::unexpected(HaError::pfctl(fmt::format("pfctl -si: {}", utils::command_error_summary(out.error()))));
    }
    auto count = parse_pf_state_count(*out);
    // A successful run without the counter line is still a failure.
    if (!count) return tl::unexpected(HaError::pfctl("pfctl -si: no 'current entries' counter in output"));
    return *count;
}

// Loads carp and then pfsync, stopping at the first failure, so pfsync is not tried if carp fails.
HaResult<void> HaSystem::load_ha_modules(std::chrono::nanoseconds limit) {
    const auto started = std::chrono::steady_clock::now();
    for (const char* module : {"carp", "pfsync"}) {
        // The limit is for both loads together.
        const auto used = std::chrono::steady_clock::now() - started;
        // Example: with a 10 s limit and carp taking 3 s, pfsync gets 7 s. If carp used the whole
        // limit, pfsync still gets 1 ns rather than a zero or negative time-out.
        const auto left = std::max(std::chrono::nanoseconds(1), limit - std::chrono::duration_cast<std::chrono::nanoseconds>(used));
        auto loaded = utils::freebsd::load_kernel_module(module, programs_.kldload, left);
        if (!loaded) return tl::unexpected(HaError::kernel_modules(loaded.error().message));
    }
    return {};
}

}  // namespace zelkor::ha
