// A WAF configuration that validates renders files nginx and ModSecurity read as meant:
// - nginx.conf: the lines the sites ask for, one statement each ending in ";", "{" or "}" with
//   the braces closing in order, no control character, comment, quote or escape, no "$" but the
//   two variables the renderer writes, and no word of 4095 bytes or more (nginx 1.22 refuses it:
//   "too long parameter");
// - modsec-main.conf: ten lines, no escape (a line ending in one goes on in the next), every
//   double quote closed on its line;
// - the pf anchor "waf": one rule a line, as pf_policy checks.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "waf/records.hpp"
#include "waf/render.hpp"
#include "waf/validate.hpp"

using namespace zelkor;

namespace {

constexpr std::size_t kNginxMaxWordBytes = 4094;
constexpr std::string_view kEventsLine = "events { worker_connections 1024; }";

void check_nginx_conf(const waf::WafData& data, std::string_view text) {
    fuzz::check_none_of(text, "#\"'\\", "comment, quote or escape in nginx.conf");
    std::string rest(text);
    for (const std::string_view variable : {"$host;", "$remote_addr;"}) {
        for (auto at = rest.find(variable); at != std::string::npos; at = rest.find(variable)) rest.erase(at, 1);
    }
    fuzz::check_none_of(rest, "$", "variable in nginx.conf that the renderer does not write");

    // Seven lines before the sites and the closing brace; a server block of 8 lines per site and
    // one of 10 per TLS endpoint.
    std::size_t expected = 8;
    for (const auto& site : data.sites) expected += site.tls ? 18 : 8;
    const auto lines = fuzz::checked_lines(text, std::string_view::npos);
    if (lines.size() != expected) fuzz::fail_invariant("nginx.conf lines other than the sites ask for", text);

    int depth = 0;
    for (const auto line : lines) {
        for (auto word : fuzz::plain_words(line)) {
            if (word.ends_with(';')) word.remove_suffix(1);
            if (word.size() > kNginxMaxWordBytes) fuzz::fail_invariant("word longer than nginx reads", line);
        }
        if (line == kEventsLine) continue;
        const auto ends = line.find_first_of(";{}");
        if (ends == std::string_view::npos || ends + 1 != line.size()) {
            fuzz::fail_invariant("nginx.conf line that is not one statement", line);
        }
        depth += line.back() == '{' ? 1 : line.back() == '}' ? -1 : 0;
        if (depth < 0) fuzz::fail_invariant("nginx.conf closes a block it never opened", line);
    }
    if (depth != 0) fuzz::fail_invariant("nginx.conf leaves a block open", text);
}

void check_modsec_conf(std::string_view text) {
    fuzz::check_none_of(text, "\\", "escape in modsec-main.conf");
    const auto lines = fuzz::checked_lines(text, std::string_view::npos);
    if (lines.size() != 10) fuzz::fail_invariant("modsec-main.conf lines other than ten", text);
    for (const auto line : lines) {
        std::size_t quotes = 0;
        for (const char c : line) quotes += c == '"';
        if (quotes % 2 != 0) fuzz::fail_invariant("double quote left open in modsec-main.conf", line);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto value = fuzz::parse_input(data, size);
    if (!value) return 0;
    const auto params = waf::DeployWafParams::from_json(*value);
    if (!params || waf::validate_waf(params->data)) return 0;
    const waf::WafData& waf = params->data;
    check_modsec_conf(waf::render_modsec_main_conf(waf));
    check_nginx_conf(waf, waf::render_nginx_conf(waf));
    // The candidate set the deploy checks first: other file names, the same lines.
    check_nginx_conf(waf, waf::render_nginx_conf(waf, waf::NginxConfFiles{waf::kWafDir, ".new", waf::kNginxPidFile}));
    if (!waf.sites.empty()) {
        std::size_t redirects = 0;
        for (const auto& site : waf.sites) redirects += site.tls ? 2 : 1;
        fuzz::check_pf_lines(waf::render_waf_anchor_rules(waf.sites), 2 * redirects + waf.sites.size());
    }
    return 0;
}
