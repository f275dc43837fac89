// A load-balancer configuration that validates renders a haproxy.cfg haproxy reads as meant, and
// certificate and crt-list files that hold what they should:
// - haproxy.cfg: no control character, no comment, escape or double quote (haproxy expands
//   variables inside double quotes), every single quote closed on its line, at most 64 words a
//   line (haproxy 2.6 refuses a longer line: "too many words"; its line buffer grows, so the
//   length in bytes has no limit of its own); and the file has the same lines with the same
//   words when every request text is swapped for a one-word stand-in, so no request text adds a
//   line or a word;
// - each crt-list: one path a line, the default certificate first;
// - each PEM file: the certificate begins a line of its own, after the private key;
// - the pf anchor "lb": one rule a line, as pf_policy checks.
// Both readers feed it: the deploy params and the LKG text read at start-up.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "lb/certs.hpp"
#include "lb/haproxy_config.hpp"
#include "lb/model/records.hpp"
#include "lb/model/validate.hpp"
#include "lb/udp.hpp"

using namespace zelkor;

namespace {

constexpr std::size_t kHaproxyMaxWords = 64;
constexpr std::string_view kCertBase = "/var/zelkor/lb";

// The words of one haproxy.cfg line as haproxy 2.6 splits it, refusing what the renderer never
// writes outside a single-quoted word.
std::size_t haproxy_words(std::string_view line) {
    std::size_t words = 0;
    bool in_word = false;
    bool quoted = false;
    for (const char c : line) {
        if (quoted) {
            if (c == '\'') quoted = false;
            continue;
        }
        if (c == ' ' || c == '\t') {
            in_word = false;
            continue;
        }
        if (c == '#') fuzz::fail_invariant("comment in a haproxy.cfg line", line);
        if (c == '\\') fuzz::fail_invariant("escape in a haproxy.cfg line", line);
        if (c == '"') fuzz::fail_invariant("double quote in a haproxy.cfg line", line);
        if (!in_word) ++words;
        in_word = true;
        if (c == '\'') quoted = true;
    }
    if (quoted) fuzz::fail_invariant("single quote left open at the end of a haproxy.cfg line", line);
    if (words > kHaproxyMaxWords) fuzz::fail_invariant("more words in a haproxy.cfg line than haproxy reads", line);
    return words;
}

std::vector<std::size_t> word_counts(std::string_view text) {
    std::vector<std::size_t> counts;
    for (const auto line : fuzz::checked_lines(text, std::string_view::npos)) counts.push_back(haproxy_words(line));
    return counts;
}

// The configuration with every request text replaced by a stand-in of one plain word: ids by a
// name per distinct id (references keep pointing where they did), the rest by a fixed word.
lb::LbData stand_in(lb::LbData data) {
    std::map<std::string, std::string> ids;
    const auto id = [&](std::string& text) {
        const auto [it, added] = ids.try_emplace(text, "i" + std::to_string(ids.size()));
        text = it->second;
    };
    const auto word = [](std::optional<std::string>& text, const char* with) {
        if (text) *text = with;
    };
    for (auto& cert : data.certificates) id(cert.id);
    for (auto& pool : data.pools) {
        id(pool.id);
        if (pool.monitor) {
            word(pool.monitor->method, "GET");
            word(pool.monitor->url, "/");
        }
    }
    for (auto& vs : data.virtual_servers) {
        id(vs.id);
        id(vs.pool);
        if (vs.ssl) {
            id(vs.ssl->default_certificate);
            for (auto& cert : vs.ssl->sni_certificates) id(cert);
            if (vs.ssl->server_ssl) {
                if (vs.ssl->server_ssl->ca_certificate) id(*vs.ssl->server_ssl->ca_certificate);
                word(vs.ssl->server_ssl->sni_name, "s");
            }
        }
        if (vs.persistence) word(vs.persistence->cookie_name, "c");
        for (auto& rule : vs.rules) {
            for (auto& m : rule.match) {
                word(m.name, "n");
                m.value = m.type == lb::MatchType::Method ? "GET" : "v";
            }
            for (auto& a : rule.action) {
                if (a.pool) id(*a.pool);
                word(a.location, "l");
                word(a.name, "n");
                word(a.value, "v");
            }
        }
    }
    return data;
}

void check_cert_files(const lb::LbData& data) {
    for (const auto& cert : data.certificates) {
        const std::string content = lb::cert_file_content(cert);
        const std::size_t at = content.size() - cert.pem_encoded.size();
        if (!content.ends_with(cert.pem_encoded)) fuzz::fail_invariant("PEM file without its certificate", content);
        if (cert.private_key) {
            if (!content.starts_with(*cert.private_key)) fuzz::fail_invariant("PEM file without its key", content);
            if (at == 0 || content[at - 1] != '\n') {
                fuzz::fail_invariant("certificate does not begin a line after the key", content);
            }
        }
    }
    for (const auto& vs : data.virtual_servers) {
        if (!vs.enabled || !vs.ssl || vs.ssl->sni_certificates.empty()) continue;
        const std::string list = lb::crt_list_content(kCertBase, *vs.ssl);
        fuzz::check_none_of(list, "#'\"\\[]!", "crt-list with a comment, quote, escape or filter character");
        const auto lines = fuzz::checked_lines(list, std::string_view::npos);
        if (lines.size() != vs.ssl->sni_certificates.size() + 1) fuzz::fail_invariant("not one crt-list line per certificate", list);
        for (const auto line : lines) {
            if (fuzz::plain_words(line).size() != 1) fuzz::fail_invariant("crt-list line of more than a path", line);
        }
        if (lines.front() != lb::lb_cert_path(kCertBase, vs.ssl->default_certificate)) {
            fuzz::fail_invariant("crt-list does not begin with the default certificate", list);
        }
    }
}

void check(const lb::LbData& data) {
    if (lb::validate_lb_data(data)) return;
    check_cert_files(data);
    const std::string anchor = lb::render_lb_anchor_rules(data);
    for (const auto line : fuzz::checked_lines(anchor, std::string_view::npos)) fuzz::check_pf_line(line);
    if (!data.enabled) return;
    const std::string text = lb::render_haproxy_config(data, kCertBase);
    const std::string plain = lb::render_haproxy_config(stand_in(data), kCertBase);
    if (word_counts(text) != word_counts(plain)) {
        fuzz::fail_invariant("a request text changed the lines or words of haproxy.cfg", text);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (const auto value = fuzz::parse_input(data, size)) {
        if (auto params = lb::deserialize_deploy_lb_params(*value)) check(params->data);
    }
    if (auto lkg = lb::parse_lb_data(fuzz::as_text(data, size))) check(*lkg);
    return 0;
}
