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
// Both readers feed it: the deploy params and the LKG text read at start-up. Random bytes seldom
// make a whole configuration that validates, so each input is also put as one text into a free-text
// field of one that does (its first byte picks the field) and read as deploy params from there.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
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

// Passes validation: two http servers (rules of every phase, cookie persistence, TLS end to end
// with SNI certificates), a fast_tcp one with an SNI rule, a fast_udp one; a monitor per pool.
constexpr std::string_view kValidParams =
    R"j({"incarnation":3,"enabled":true,"certificates":[{"id":"site","pem_encoded":"-----BEGIN CERTIFICATE--)j"
    R"j(---\nMIIB\n-----END CERTIFICATE-----\n","private_key":"-----BEGIN PRIVATE KEY-----\nMIIE\n-----END P)j"
    R"j(RIVATE KEY-----"},{"id":"sni1","pem_encoded":"-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICAT)j"
    R"j(E-----\n","private_key":"-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----\n"},{"id":"ca")j"
    R"j(,"pem_encoded":"-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"}],"virtual_servers":)j"
    R"j([{"id":"web","ip_address":"10.0.0.1","ports":["80","+8080"],"profile":{"type":"http","x_forwarded_fo)j"
    R"j(r":"INSERT","http_redirect_to_https":true},"pool":"p1","persistence":{"type":"COOKIE","cookie_name":)j"
    R"j("SRV","timeout":60},"rules":[{"phase":"ACCESS","match_strategy":"ANY","match":[{"type":"PATH","op":")j"
    R"j(STARTS_WITH","value":"/admin"},{"type":"METHOD","value":"DELETE"}],"action":[{"type":"REJECT","statu)j"
    R"j(s":403}]},{"phase":"REQUEST_REWRITE","match":[{"type":"HEADER","name":"X-Env","op":"CONTAINS","value)j"
    R"j(":"a%b","case_sensitive":false,"inverse":true}],"action":[{"type":"HEADER_REWRITE","name":"X-Seen",")j"
    R"j(value":"yes 100%"},{"type":"HEADER_DELETE","name":"X-Debug"}]},{"phase":"FORWARDING","match_strategy)j"
    R"j(":"ALL","match":[{"type":"COOKIE","name":"beta","value":"1"},{"type":"PATH","op":"REGEX","value":"^/)j"
    R"j(v[0-9]+/"}],"action":[{"type":"SELECT_POOL","pool":"p1"}]},{"phase":"FORWARDING","match":[{"type":"P)j"
    R"j(ATH","value":"/old"}],"action":[{"type":"REDIRECT","status":302,"location":"https://example.com/new?)j"
    R"j(a=1&b=%41"}]},{"phase":"RESPONSE_REWRITE","match":[{"type":"HEADER","name":"Server","op":"EQUALS","v)j"
    R"j(alue":"x"}],"action":[{"type":"RESPONSE_HEADER_REWRITE","name":"Server","value":"edge"},{"type":"RES)j"
    R"j(PONSE_HEADER_DELETE","name":"X-Powered-By"}]}]},{"id":"tls","ip_address":"2001:db8::1","ports":["443)j"
    R"j("],"profile":{"type":"http","idle_timeout":30},"pool":"p2","ssl":{"mode":"END_TO_END","default_certi)j"
    R"j(ficate":"site","sni_certificates":["sni1"],"min_version":"TLS1_3","server_ssl":{"verify":"REQUIRED",)j"
    R"j("ca_certificate":"ca","sni":"FIXED","sni_name":"backend.example"}}},{"id":"tcp","ip_address":"10.0.0)j"
    R"j(.2","ports":["5000"],"profile":{"type":"fast_tcp"},"pool":"p3","max_concurrent_connections":100,"per)j"
    R"j(sistence":{"type":"SOURCE_IP","timeout":120},"rules":[{"phase":"TRANSPORT","match":[{"type":"SNI","o)j"
    R"j(p":"ENDS_WITH","value":".example.com"}],"action":[{"type":"SELECT_POOL","pool":"p3"}]}]},{"id":"dns")j"
    R"j(,"ip_address":"10.0.0.3","ports":["53"],"profile":{"type":"fast_udp"},"pool":"u1"}],"pools":[{"id":")j"
    R"j(p1","algorithm":"WEIGHTED_ROUND_ROBIN","members":[{"ip":"10.0.1.1","port":8080,"weight":5},{"ip":"10)j"
    R"j(.0.1.2","port":8080,"backup":true,"admin_state":"GRACEFUL_DISABLED"}],"monitor":{"type":"HTTP","meth)j"
    R"j(od":"HEAD","url":"/health?x=1","expect_status":[200,204],"port":8081,"max_fails":3}},{"id":"p2","alg)j"
    R"j(orithm":"LEAST_CONNECTION","snat":{"type":"IP_POOL","ip_addresses":["10.0.9.9"]},"members":[{"ip":"2)j"
    R"j(001:db8::10","port":8443,"admin_state":"DISABLED"}],"monitor":{"type":"HTTPS"}},{"id":"p3","algorith)j"
    R"j(m":"IP_HASH","members":[{"ip":"10.0.2.1","port":5000}],"monitor":{"type":"TCP","interval":2}},{"id":)j"
    R"j("u1","algorithm":"ROUND_ROBIN","members":[{"ip":"10.0.3.1","port":53}],"monitor":{"type":"UDP","send)j"
    R"j(":"ping","receive":"pong"}}]})j";

// The texts of kValidParams a request is free to choose.
constexpr std::array<std::string_view, 16> kTextFields = {
    "/virtual_servers/0/rules/0/match/0/value",    "/virtual_servers/0/rules/0/match/1/value",
    "/virtual_servers/0/rules/1/match/0/name",     "/virtual_servers/0/rules/1/match/0/value",
    "/virtual_servers/0/rules/1/action/0/value",   "/virtual_servers/0/rules/1/action/1/name",
    "/virtual_servers/0/rules/2/match/0/name",     "/virtual_servers/0/rules/3/action/0/location",
    "/virtual_servers/0/rules/4/action/0/value",   "/virtual_servers/0/persistence/cookie_name",
    "/virtual_servers/1/id",                       "/virtual_servers/1/ssl/server_ssl/sni_name",
    "/virtual_servers/2/rules/0/match/0/value",    "/virtual_servers/0/ports/0",
    "/pools/0/monitor/url",                        "/pools/0/monitor/method",
};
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

// The input as the text of one field of kValidParams, through the JSON text the reader parses;
// nothing when it is no UTF-8 (the reader takes no other text).
std::optional<std::string> with_text_field(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return std::nullopt;
    static const nlohmann::json valid = nlohmann::json::parse(kValidParams);
    nlohmann::json params = valid;
    params[nlohmann::json::json_pointer(std::string(kTextFields[data[0] % kTextFields.size()]))] =
        std::string(fuzz::as_text(data + 1, size - 1));
    try {
        return params.dump();
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

void check_params(std::string_view text) {
    const auto value = fuzz::parse_input(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    if (!value) return;
    if (auto params = lb::deserialize_deploy_lb_params(*value)) check(params->data);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    check_params(fuzz::as_text(data, size));
    if (auto lkg = lb::parse_lb_data(fuzz::as_text(data, size))) check(*lkg);
    if (const auto text = with_text_field(data, size)) check_params(*text);
    return 0;
}
