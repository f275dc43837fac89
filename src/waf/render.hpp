#pragma once
// The texts a WAF deploy writes: the ModSecurity main configuration, nginx.conf and the rule text
// of the pf anchor "waf". Pure functions of a validated WafData.

#include <string>
#include <string_view>
#include <vector>

#include "waf/paths.hpp"
#include "waf/records.hpp"

namespace zelkor::waf {

// The files nginx.conf names: the live set, or a candidate set whose every name carries `suffix`.
struct NginxConfFiles {
    std::string dir = kWafDir;
    std::string suffix;
    std::string pid_file = kNginxPidFile;
};

std::string render_modsec_main_conf(const WafData& data, std::string_view audit_log = kAuditLog);
std::string render_nginx_conf(const WafData& data, const NginxConfFiles& files = {});
// Called only with at least one site.
std::string render_waf_anchor_rules(const std::vector<WafSite>& sites);

}  // namespace zelkor::waf
