#pragma once
// Where the WAF lives on the host. The daemon uses the defaults; tests point them elsewhere.

#include <cstddef>
#include <cstdint>
#include <string>

namespace zelkor::waf {

inline constexpr const char* kNginxProgram = "/usr/local/sbin/nginx";
inline constexpr const char* kWafDir = "/var/zelkor/waf";
inline constexpr const char* kNginxPidFile = "/var/run/zelkor-waf.pid";
inline constexpr const char* kModsecModule = "/usr/local/libexec/nginx/ngx_http_modsecurity_module.so";
inline constexpr const char* kAuditLog = "/var/log/zelkor-waf-audit.log";
inline constexpr const char* kCrsDir = "/usr/local/share/modsecurity3-owasp-crs";
inline constexpr const char* kPfTag = "zelkor_waf";
inline constexpr const char* kAnchor = "waf";
inline constexpr const char* kAnchorTemp = "/tmp/zelkor_anchor_waf.tmp";
inline constexpr unsigned kWorkerConnections = 1024;

// Local nginx ports of site i: plain 8080 + 2i, TLS 8081 + 2i.
constexpr std::uint16_t plain_port(std::size_t site) { return static_cast<std::uint16_t>(8080 + 2 * site); }
constexpr std::uint16_t tls_port(std::size_t site) { return static_cast<std::uint16_t>(8081 + 2 * site); }

struct WafPaths {
    std::string nginx = kNginxProgram;
    std::string dir = kWafDir;
    std::string pid_file = kNginxPidFile;
    std::string audit_log = kAuditLog;
    std::string anchor_temp = kAnchorTemp;

    // Its presence marks a deployed WAF.
    std::string nginx_conf() const { return dir + "/nginx.conf"; }
    std::string modsec_main_conf() const { return dir + "/modsec-main.conf"; }
    // The anchor's last-known-good rule text.
    std::string anchor_conf() const { return dir + "/anchor.conf"; }
    // Present while a deploy changes the live files: what to restore when it was cut short.
    std::string pending() const { return dir + "/deploy.pending"; }
    // The record of the files the running nginx was confirmed to have loaded (service::ServedRecord).
    std::string loaded() const { return dir + "/nginx.loaded"; }
    std::string site_cert(std::size_t site) const { return dir + "/site" + std::to_string(site) + ".crt"; }
    std::string site_key(std::size_t site) const { return dir + "/site" + std::to_string(site) + ".key"; }
};

}  // namespace zelkor::waf
