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

// Start-up restore: dnsmasq runs exactly the LKG file afterwards (a running one is kept only when
// it was started on it) and the redirect is loaded. Gives why that could not be done, already
// logged and fit for the component's status; start-up goes on either way.
std::optional<std::string> init_dns(pf::PfctlOps& ops, const config::DnsSettings& settings,
                                    const DnsPaths& paths = {});

// "Deploy DNS done", DnsmasqNotAvailable when the program is missing, else Deploy with the failed
// step's text.
tl::expected<std::string, DnsError> deploy_dns(pf::PfctlOps& ops, const config::DnsSettings& settings,
                                               const DnsData& data, const DnsPaths& paths = {});

Status reload_dns_anchor(pf::PfctlOps& ops, const config::DnsSettings& settings, const DnsPaths& paths = {});
Status start_dnsmasq(const DnsPaths& paths = {});
// Waits until the forwarder on 127.0.0.1:`port` answers (a few seconds at most).
Status await_dnsmasq_answer(std::uint16_t port);
Status stop_dnsmasq(const DnsPaths& paths = {});
Status sighup_dnsmasq(const DnsPaths& paths = {});
void restore_previous_dnsmasq_config(const std::optional<std::string>& previous, const DnsPaths& paths = {});

}  // namespace zelkor::dns
