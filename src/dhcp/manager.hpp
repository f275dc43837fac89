#pragma once
// ISC dhcpd for the gateway: its configuration file (also the last-known-good copy), its process,
// its lease file and the pf anchor "dhcp" that lets DHCP through on the served interfaces.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "config/config.hpp"
#include "dhcp/error.hpp"
#include "dhcp/paths.hpp"
#include "dhcp/records.hpp"
#include "pf/pfctl.hpp"
#include "utils/error.hpp"

namespace zelkor::dhcp {

// Start-up restore: dhcpd runs exactly the LKG file afterwards (a running one is kept only when it
// was started on it; none runs when the LKG serves no scope) and the anchor lets its interfaces
// through. Only a lease file that cannot be created is an error; otherwise gives why the LKG could
// not be brought back, already logged and fit for the component's status.
Result<std::optional<std::string>> init_dhcp(pf::PfctlOps& ops, const config::DhcpSettings& settings,
                                             const DhcpPaths& paths = {});

// "Deploy DHCP done", DhcpdNotAvailable when the program is missing, else Deploy with the failed
// step's text.
tl::expected<std::string, DhcpError> deploy_dhcp(pf::PfctlOps& ops, const config::DhcpSettings& settings,
                                                 const DhcpData& data, const DhcpPaths& paths = {});

Status ensure_lease_file(const std::string& path);
Status check_dhcpd_config(const std::string& candidate, const std::string& lease_file, const DhcpPaths& paths = {});
// dhcpd's output as one line: its banner, its start-up chatter and its advice on reporting bugs
// left out, the rest joined
// by " | ", control characters written visibly, bounded in length.
std::string fold_dhcpd_output(std::string_view text);
Status start_dhcpd(const std::string& lease_file, const std::vector<std::string>& ifaces, const DhcpPaths& paths = {});
// Signals only a process that is dhcpd, and waits for it to end so a new one can bind.
Status stop_dhcpd(const DhcpPaths& paths = {});
Status reload_dhcp_anchor(pf::PfctlOps& ops, const std::vector<DhcpScope>& scopes, const DhcpPaths& paths = {});

}  // namespace zelkor::dhcp
