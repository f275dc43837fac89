/*
 * Turns a WafData into three texts: the ModSecurity main file, nginx.conf and the pf anchor rules.
 * A site's index i is what ties them together: nginx listens on loopback at plain_port(i) and
 * tls_port(i) and reads site{i}.crt and site{i}.key, while the anchor redirects that site's public
 * endpoints to the same two ports. For example, site 2 is served on 8084 and, with TLS, on 8085.
 * Both texts must therefore be rendered from the same site list in the same order.
 */
#include "waf/render.hpp"

#include <iterator>

#include <fmt/format.h>

namespace zelkor::waf {
namespace {

// nginx reads a worker count without a sign only; validation lets "+4" through as 4.
std::string_view worker_count(std::string_view text) {
    // "+4" becomes "4"; "auto" and unsigned counts pass through unchanged.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    return text;
}

// Block turns the engine On; Detect uses DetectionOnly, where rules run and are logged but nothing
// is refused.
std::string_view rule_engine(WafMode mode) { return mode == WafMode::Block ? "On" : "DetectionOnly"; }

// Lines 3 to 8 of a server block: everything after its listen directives.
void append_location(fmt::memory_buffer& out, const WafBackend& backend) {
    // The text closes both the location block and the server block the caller opened, so every
    // call must follow a "server {" line and its listen directives.
    fmt::format_to(fmt::appender(out),
                   "        location / {{\n"
                   "            proxy_pass http://{}:{};\n"
                   "            proxy_set_header Host $host;\n"
                   "            proxy_set_header X-Real-IP $remote_addr;\n"
                   "        }}\n"
                   "    }}\n",
                   backend.addr, backend.port);
}

}  // namespace

std::string render_modsec_main_conf(const WafData& data, std::string_view audit_log) {
    // The single paranoia_level goes into both the blocking and the detection variables, so the
    // two are always equal. The SecAction is placed after the CRS setup file and before the rule
    // files.
    return fmt::format(
        "SecRuleEngine {}\n"
        "SecRequestBodyAccess On\n"
        "SecResponseBodyAccess On\n"
        "SecResponseBodyMimeType text/plain text/html text/xml application/json\n"
        "SecAuditEngine RelevantOnly\n"
        "SecAuditLog {}\n"
        "SecAuditLogParts ABIJDEFHZ\n"
        "Include {}/crs-setup.conf.example\n"
        "SecAction \"id:900000,phase:1,nolog,pass,t:none,setvar:tx.blocking_paranoia_level={},"
        "setvar:tx.detection_paranoia_level={}\"\n"
        "Include {}/rules/*.conf\n",
        rule_engine(data.mode), audit_log, kCrsDir, data.paranoia_level, data.paranoia_level, kCrsDir);
}

std::string render_nginx_conf(const WafData& data, const NginxConfFiles& files) {
    fmt::memory_buffer out;
    // The size is only an estimate of 512 bytes of header plus 640 per site; the buffer grows if
    // the text is longer.
    out.reserve(512 + data.sites.size() * 640);
    auto to = fmt::appender(out);
    // The suffix follows every file name, so a candidate nginx.conf points at candidate files,
    // e.g. modsec-main.conf followed by the suffix, and the live set uses an empty suffix.
    fmt::format_to(to,
                   "worker_processes {};\n"
                   "load_module {};\n"
                   "pid {};\n"
                   "events {{ worker_connections {}; }}\n"
                   "http {{\n"
                   "    modsecurity on;\n"
                   "    modsecurity_rules_file {}/modsec-main.conf{};\n",
                   worker_count(data.worker_processes), kModsecModule, files.pid_file, kWorkerConnections, files.dir, files.suffix);
    for (std::size_t i = 0; i < data.sites.size(); ++i) {
        const WafSite& site = data.sites[i];
        // The server listens on loopback only; public traffic reaches it through the anchor's rdr
        // rules.
        fmt::format_to(to, "    server {{\n        listen 127.0.0.1:{};\n", plain_port(i));
        append_location(out, site.backend);
        // A second server for the same backend. Site 1 reads {dir}/site1.crt and {dir}/site1.key,
        // each followed by the suffix; with an empty suffix these are WafPaths::site_cert(1) and
        // site_key(1).
        if (site.tls) {
            fmt::format_to(to,
                           "    server {{\n"
                           "        listen 127.0.0.1:{} ssl;\n"
                           "        ssl_certificate {}/site{}.crt{};\n"
                           "        ssl_certificate_key {}/site{}.key{};\n",
                           tls_port(i), files.dir, i, files.suffix, files.dir, i, files.suffix);
            append_location(out, site.backend);
        }
    }
    // Closes the http block that the header opened.
    out.append(std::string_view("}\n"));
    return fmt::to_string(out);
}

// Writes three passes over the sites: first every rdr, then every pass-in, then every pass-out,
// because pf wants translation rules ahead of filter rules.
std::string render_waf_anchor_rules(const std::vector<WafSite>& sites) {
    fmt::memory_buffer out;
    out.reserve(sites.size() * 320);
    auto to = fmt::appender(out);
    for (std::size_t i = 0; i < sites.size(); ++i) {
        const WafSite& s = sites[i];
        // The rdr tags what it redirects, e.g. site 0's public port 80 goes to loopback 8080, and
        // the pass-in rules below match only packets carrying that tag.
        fmt::format_to(to, "rdr on {} proto tcp from any to {} port {} tag {} -> 127.0.0.1 port {}\n", s.iface,
                       s.listen.addr, s.listen.port, kPfTag, plain_port(i));
        if (s.tls) {
            fmt::format_to(to, "rdr on {} proto tcp from any to {} port {} tag {} -> 127.0.0.1 port {}\n", s.iface,
                           s.listen.addr, s.tls->port, kPfTag, tls_port(i));
        }
    }
    for (std::size_t i = 0; i < sites.size(); ++i) {
        const WafSite& s = sites[i];
        fmt::format_to(to, "pass in on {} proto tcp from any to 127.0.0.1 port {} tagged {} keep state\n", s.iface,
                       plain_port(i), kPfTag);
        if (s.tls) {
            fmt::format_to(to, "pass in on {} proto tcp from any to 127.0.0.1 port {} tagged {} keep state\n",
                           s.iface, tls_port(i), kPfTag);
        }
    }
    for (const WafSite& s : sites) {
        // Lets nginx's proxied connections reach each backend; sites that share a backend produce
        // identical lines.
        fmt::format_to(to, "pass out proto tcp from any to {} port {} keep state\n", s.backend.addr, s.backend.port);
    }
    return fmt::to_string(out);
}

}  // namespace zelkor::waf
