#pragma once
// Start-up restore: bring pf into a known state before the broker is contacted, from the
// last-known-good rule sets or, when none loads, from a pass-all rule set.

#include <cstdint>
#include <optional>
#include <string>

#include "pf/paths.hpp"
#include "pf/pfctl.hpp"
#include "utils/error.hpp"

namespace zelkor::pf {

// What the restore needs of the host besides the pfctl operations.
class PfHost {
public:
    virtual ~PfHost() = default;
    virtual Status load_kernel_module(const std::string& name) = 0;
    virtual Status set_sysctl(const std::string& name, std::int32_t value) = 0;
    virtual PfStatus enable_pf() = 0;
};

// kldload, sysctl and pfctl -e of the real host.
class SystemPfHost final : public PfHost {
public:
    Status load_kernel_module(const std::string& name) override;
    Status set_sysctl(const std::string& name, std::int32_t value) override;
    PfStatus enable_pf() override;
};

struct PfInitResult {
    // The restored main rule set refers to the policy-category anchors.
    bool is_v2 = false;
    // Why the floating-IP anchor could not be restored.
    std::optional<std::string> fip_error;
    // Why rule sets of the filter ("fw": the main rule set, the policy anchors, "user") and the
    // anchor "nat" were not restored: their LKG files were moved aside. pf keeps what it has there.
    std::optional<std::string> fw_error;
    std::optional<std::string> nat_error;
};

Result<PfInitResult> init_pf(PfctlOps& ops, const PfPaths& paths);
Result<PfInitResult> init_pf(PfctlOps& ops, const PfPaths& paths, PfHost& host);

// The main rule set a start loads: its LKG copy when pfctl takes it, else the pass-all rule set.
// True when the LKG copy was loaded; an error when the pass-all rule set fails too, or when the
// LKG cannot be examined (pf then keeps the rules it has).
Result<bool> load_main_rules(PfctlOps& ops, const PfPaths& paths);

// Restores one anchor from its LKG file in place. Nothing when loaded or when there is no file,
// else what went wrong (already logged); an LKG that cannot be examined leaves the anchor as it is.
std::optional<std::string> load_anchor_lkg(PfctlOps& ops, const std::string& anchor, const std::string& file);

}  // namespace zelkor::pf
