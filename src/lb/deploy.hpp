#pragma once
// The apply path of the load balancer: a deploy turns an accepted configuration into a running
// haproxy with its files, the pf anchor "lb" and its LKG; the start-up restore brings them back
// from the LKG.
//
// A deploy stages before it swaps: the candidate configuration and its certificates are written
// apart from the live files and checked by haproxy; only then are the live files replaced. When
// haproxy does not confirm the new configuration, or pf refuses the anchor "lb" that follows it,
// they are put back as they were and haproxy is reloaded from them (stopped when the deploy
// started it), so a refused or unconfirmed configuration leaves every file the running haproxy
// and the LKG refer to as it was, and haproxy running what they hold. Files the old configuration
// used are removed only once the new one runs and pf took its anchor; a live file that cannot be
// read (so could not be put back) stops the deploy before anything is touched. The live files are
// kept under second names for the put-back; where they cannot come back (a disk turned
// read-only), haproxy stays on the new files and the failure says so, so that the daemon reports
// the configuration that runs. A start removes kept copies a deploy left behind.
//
// What the running haproxy serves is recorded beside its configuration (a digest of haproxy.cfg
// and the certificate files it names, written once haproxy confirmed them, removed before every
// signal that may change them). A start-up rewrites the files from the LKG and reloads a surviving
// haproxy unless that record names the files now on disk: a deploy cut short after its reload
// leaves haproxy on a configuration the LKG never held, and another version of the daemon may
// have rendered the LKG otherwise. A reload that ends the haproxy master leaves nothing serving:
// haproxy is started again on the files on disk.

#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "lb/error.hpp"
#include "lb/haproxy_ops.hpp"
#include "lb/model/records.hpp"
#include "pf/pfctl.hpp"
#include "utils/error.hpp"

namespace zelkor::lb {

struct LbInitOutcome {
    std::optional<std::string> error;  // the error of component "lb"
    std::optional<LbData> restored;    // the configuration that now runs
};

// Applies `data`; "Deploy LB done". HaproxyNotAvailable, InvalidInput (the validator's text or
// "haproxy config check failed: {}"), Pf (eviction) or Other (any other step's text; with
// left_running when haproxy is left on this deploy's files).
// `running`: what an earlier failed deploy left haproxy and the anchor "lb" on (its left_running
// error), which the LKG does not hold. The deploy replaces that configuration, and puts it back,
// instead of the LKG's.
tl::expected<std::string, LbError> deploy_lb(pf::PfctlOps& ops, const LbData& data, const LbHost& host = {},
                                             const LbData* running = nullptr);

// Restores the configuration of the LKG at `lkg_path` (the host's paths for everything else).
// When the process table cannot tell whether haproxy runs, none is signalled or started, and the
// anchor "lb" is loaded all the same; the outcome then holds that failure and nothing restored.
LbInitOutcome init_lb(pf::PfctlOps& ops, const std::string& lkg_path, const LbHost& host = {});

// Warns for each pool with members whose enabled members are fewer than its min_active_members.
void warn_min_active_members(const std::vector<Pool>& pools);

// Loads the anchor "lb" with the rules of `data`; logs "LB anchor 'lb' reloaded".
Status reload_lb_anchor(pf::PfctlOps& ops, const LbData& data, const std::string& temp_path = kLbAnchorTemp);

}  // namespace zelkor::lb
