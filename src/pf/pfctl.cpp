/*
 * Drives the pfctl program: each method builds an argument list, runs it through the CommandRunner
 * held since construction, turns a failure into the PfError built for that operation and logs
 * success. The default constructor takes the system runner; another runner can be passed in. The
 * check methods add "-n" so pfctl only parses the file without loading it. enable_pf stands apart,
 * taking a runner and reading the exit code and error output itself.
 */
#include "pf/pfctl.hpp"

#include <utility>

#include "pf/targets.hpp"
#include "utils/log.hpp"
#include "utils/secret_text.hpp"

namespace zelkor::pf {

using utils::CommandError;
using utils::CommandSpec;

namespace {

// Output is capped at kCommandOutputMax unless a caller raises it, as dump_states does.
CommandSpec pfctl_spec(std::vector<std::string> args, std::size_t output_max = utils::kCommandOutputMax) {
    return CommandSpec{.program = kPfctlPath, .args = std::move(args), .output_max = output_max};
}

}  // namespace

Pfctl::Pfctl() : Pfctl(utils::system_command_runner()) {}

Pfctl::Pfctl(utils::CommandRunner runner) : runner_(std::move(runner)) {}

// Every Pfctl method runs its command through here, so the runner is the one place a command is
// executed.
tl::expected<std::string, CommandError> Pfctl::pfctl(std::vector<std::string> args, std::size_t output_max) const {
    return runner_.run(pfctl_spec(std::move(args), output_max));
}

PfStatus Pfctl::check_rules(const std::string& file) {
    auto out = pfctl({"-n", "-f", file});
    if (!out) return tl::unexpected(PfError::syntax_check(file, std::move(out.error())));
    log::info(kLogManager, "PF rules syntax is ok for {}", file);
    return {};
}

PfStatus Pfctl::load_rules(const std::string& file) {
    auto out = pfctl({"-f", file});
    if (!out) return tl::unexpected(PfError::load(file, std::move(out.error())));
    log::info(kLogManager, "PF rules loaded from {}", file);
    return {};
}

PfStatus Pfctl::check_anchor(const std::string& anchor, const std::string& file) {
    auto out = pfctl({"-a", anchor, "-n", "-f", file});
    if (!out) return tl::unexpected(PfError::anchor_syntax_check(anchor, file, std::move(out.error())));
    log::info(kLogManager, "PF anchor '{}' rules syntax ok for {}", anchor, file);
    return {};
}

PfStatus Pfctl::load_anchor(const std::string& anchor, const std::string& file) {
    auto out = pfctl({"-a", anchor, "-f", file});
    if (!out) return tl::unexpected(PfError::anchor_load(anchor, file, std::move(out.error())));
    log::info(kLogManager, "PF anchor '{}' rules loaded from {}", anchor, file);
    return {};
}

PfStatus Pfctl::replace_table(const std::string& anchor, const std::string& table, const std::string& file) {
    auto out = pfctl({"-a", anchor, "-t", table, "-T", "replace", "-f", file});
    if (!out) return tl::unexpected(PfError::table_replace(anchor, table, std::move(out.error())));
    log::info(kLogManager, "PF table '{}' in anchor '{}' replaced from {}", table, anchor, file);
    return {};
}

PfStatus Pfctl::kill_table(const std::string& anchor, const std::string& table) {
    auto out = pfctl({"-a", anchor, "-t", table, "-T", "kill"});
    if (!out) return tl::unexpected(PfError::table_kill(anchor, table, std::move(out.error())));
    log::info(kLogManager, "PF table '{}' in anchor '{}' killed", table, anchor);
    return {};
}

tl::expected<std::string, PfError> Pfctl::dump_states() {
    // A verbose state listing can be far longer than other output, so it gets its own cap,
    // kStateListingMax.
    auto out = pfctl({"-s", "state", "-vv"}, kStateListingMax);
    if (!out) return tl::unexpected(PfError::state_dump(std::move(out.error())));
    return std::move(*out);
}

// One pfctl run per id; the first failure ends the loop with the states before it already killed,
// and the count is logged only when every id succeeded.
PfStatus Pfctl::kill_states_by_id(const std::vector<std::string>& ids) {
    for (const auto& id : ids) {
        auto out = pfctl({"-k", "id", "-k", id});
        if (!out) return tl::unexpected(PfError::state_kill(id, std::move(out.error())));
    }
    log::info(kLogManager, "PF states killed by id: {}", ids.size());
    return {};
}

PfStatus Pfctl::kill_src_nodes(const boost::asio::ip::address& addr) {
    const std::string text = addr.to_string();
    // The first "-K" is the wildcard network of the address's own family, so source-tracking nodes
    // from any source towards `addr` are removed.
    auto out = pfctl({"-K", addr.is_v4() ? "0.0.0.0/0" : "::/0", "-K", text});
    if (!out) return tl::unexpected(PfError::src_node_kill(text, std::move(out.error())));
    log::info(kLogManager, "PF source-tracking nodes towards {} killed", text);
    return {};
}

PfStatus enable_pf(const utils::CommandRunner& runner) {
    // run_output reports the exit code and error text instead of failing on a nonzero exit; an
    // error here means the command could not be run at all.
    auto out = runner.run_output(pfctl_spec({"-e"}));
    if (!out) return tl::unexpected(PfError::enable(utils::display_command_error(out.error())));
    // pfctl refuses "-e" when pf is on already; for us that is the state we want.
    if (out->code != 0 && out->stderr_text.find("already enabled") == std::string::npos) {
        // pfctl's error text is cut to kProgramOutputMax before it goes into the error.
        return tl::unexpected(PfError::enable(utils::cut_text(out->stderr_text, utils::kProgramOutputMax)));
    }
    log::info(kLogManager, "PF enabled");
    return {};
}

}  // namespace zelkor::pf
