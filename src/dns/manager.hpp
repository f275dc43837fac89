#pragma once
// dnsmasq as the gateway's caching DNS forwarder on 127.0.0.1: its configuration file (also the
// last-known-good copy), its process and the pf anchor "dns" that redirects the LAN's queries to it.

#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "config/config.hpp"
#include "dns/error.hpp"
#include "dns/paths.hpp"
#include "dns/records.hpp"
#include "pf/pfctl.hpp"
#include "utils/error.hpp"

namespace zelkor::dns {

// Start-up restore; every problem is only logged.
void init_dns(pf::PfctlOps& ops, const config::DnsSettings& settings, const DnsPaths& paths = {});

// "Deploy DNS done", DnsmasqNotAvailable when the program is missing, else Deploy with the failed
// step's text.
tl::expected<std::string, DnsError> deploy_dns(pf::PfctlOps& ops, const config::DnsSettings& settings,
                                               const DnsData& data, const DnsPaths& paths = {});

Status reload_dns_anchor(pf::PfctlOps& ops, const config::DnsSettings& settings, const DnsPaths& paths = {});
Status start_dnsmasq(const DnsPaths& paths = {});
Status stop_dnsmasq(const DnsPaths& paths = {});
Status sighup_dnsmasq(const DnsPaths& paths = {});
void restore_previous_dnsmasq_config(const std::optional<std::string>& previous, const DnsPaths& paths = {});

}  // namespace zelkor::dns
