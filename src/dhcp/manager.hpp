#pragma once
// ISC dhcpd for the gateway: its configuration file (also the last-known-good copy), its process,
// its lease file and the pf anchor "dhcp" that lets DHCP through on the served interfaces.

#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "config/config.hpp"
#include "dhcp/error.hpp"
#include "dhcp/paths.hpp"
#include "dhcp/records.hpp"
#include "pf/pfctl.hpp"
#include "utils/error.hpp"

namespace zelkor::dhcp {

// Start-up restore; only a lease file that cannot be created is an error.
Status init_dhcp(pf::PfctlOps& ops, const config::DhcpSettings& settings, const DhcpPaths& paths = {});

// "Deploy DHCP done", DhcpdNotAvailable when the program is missing, else Deploy with the failed
// step's text.
tl::expected<std::string, DhcpError> deploy_dhcp(pf::PfctlOps& ops, const config::DhcpSettings& settings,
                                                 const DhcpData& data, const DhcpPaths& paths = {});

Status ensure_lease_file(const std::string& path);
Status check_dhcpd_config(const std::string& candidate, const std::string& lease_file, const DhcpPaths& paths = {});
Status start_dhcpd(const std::string& lease_file, const std::vector<std::string>& ifaces, const DhcpPaths& paths = {});
// Signals only a process that is dhcpd, and waits for it to end so a new one can bind.
Status stop_dhcpd(const DhcpPaths& paths = {});
Status reload_dhcp_anchor(pf::PfctlOps& ops, const std::vector<DhcpScope>& scopes, const DhcpPaths& paths = {});

}  // namespace zelkor::dhcp
