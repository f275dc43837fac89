#pragma once
// Runs nginx with ModSecurity as the edge's web application firewall and keeps the pf anchor
// "waf" in step with it. The files of the WAF directory are the deployed state: a new set is
// staged beside them and checked by nginx, only a set that passed replaces them, and it stays only
// once nginx runs it and pf took its anchor; otherwise the previous set is restored, and nginx
// runs it again. So a restart or reload never runs a configuration that was refused, and the
// anchor never sends traffic to a set nginx does not run.
//
// A deploy keeps copies of the previous set and writes a marker naming them before the first live
// file changes (the anchor's rule text is part of the set), and drops both once nginx took the new
// set and pf loaded its anchor; a deploy that cannot remove the marker has not committed and goes
// back to the previous set, anchor included. A start or a deploy that finds the marker restores
// the previous files first; a restore can be repeated, so one cut short by a kill is finished
// then. A record of the set nginx was confirmed to run (service::ServedRecord, dropped before
// every reload, start or stop) lets the start leave a surviving nginx alone only when it runs the
// files on disk; otherwise nginx is reloaded onto them, then the anchor is loaded from them.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "pf/pfctl.hpp"
#include "service/pid.hpp"
#include "utils/command_runner.hpp"
#include "utils/error.hpp"
#include "waf/paths.hpp"
#include "waf/records.hpp"

namespace zelkor::waf {

struct WafError {
    enum class Kind { NginxNotAvailable, InvalidInput, CreateDir, Other };
    Kind kind = Kind::Other;
    std::string text;  // empty for NginxNotAvailable
};
// "nginx not available", or the carried text.
std::string display_waf_error(const WafError& err);

// The count of the host's online processors; 0 when it cannot be read.
unsigned online_processors();

// The host the WAF runs on: its paths, the runner of nginx, the programs that probe a pid, its
// processors and the way a process is ended.
struct WafHost {
    WafPaths paths;
    utils::CommandRunner runner = utils::system_command_runner();
    service::ProbePrograms probes;
    // How long a reloaded nginx may take to start the workers of the new configuration; loading
    // the core rule set takes a few seconds on a busy host.
    std::chrono::milliseconds reload_wait = std::chrono::seconds(20);
    // Read at each deploy with sites: a worker count above it is refused.
    std::function<unsigned()> processors = online_processors;
    // Sends SIGTERM to a process and waits for its end, at most the limit; true once it is gone.
    std::function<bool(std::int32_t, std::chrono::milliseconds)> terminate_and_wait = service::terminate_and_wait;
    // How long a stopped nginx may take to end. Its master ends only once it has reaped its
    // workers, and kills those that have not ended within a few seconds.
    std::chrono::milliseconds stop_wait = std::chrono::seconds(10);
};

// Applies a configuration: with sites it stages, checks, swaps in the files and reloads or starts
// nginx (a reload counts once nginx runs new workers; when nginx did not take the set, the previous
// files are restored and a running nginx reloaded onto them), then loads the anchor; without sites
// it empties the anchor, stops nginx and waits for its end, and removes the files. The previous
// files of an interrupted deploy are restored first. "Deploy WAF done" on success; a failure whose
// previous files cannot come back says what runs.
tl::expected<std::string, WafError> deploy_waf(pf::PfctlOps& ops, const WafData& data, const WafHost& host = {});

// Brings the files, nginx and the anchor back in line with the deployed set at start-up (the
// previous files of a deploy cut short are restored first). When the process table cannot tell
// whether nginx runs, none is signalled or started, and the anchor is loaded all the same. Nothing
// when there was nothing to restore or the restore worked, else the text of the (first) failure
// (each is logged).
std::optional<std::string> init_waf(pf::PfctlOps& ops, const WafHost& host = {});

// The live files a swap replaced or removed, whose previous copies it kept (hard links named
// "{}.prev", until the deploy commits or the previous files are restored), and the live files it
// created.
struct SwappedSet {
    std::vector<std::string> kept;
    std::vector<std::string> created;
    // The swap kept a previous copy of `path`: the file existed before it.
    bool kept_previous_of(const std::string& path) const;
};

// The file step of a deploy with sites, in a WAF directory that exists: stages the new set beside
// the live files, has nginx check it and, when it passes, moves it into place. A refused set, and
// a swap that fails part-way, leave every live file as it was.
Result<SwappedSet> stage_check_swap(const WafHost& host, const WafData& data);

// Removes the certificate and key files of the sites ("site*.crt", "site*.key" and their
// temporaries); never fails.
void prepare_waf_dir(const std::string& dir);

}  // namespace zelkor::waf
