#include "waf/manager.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <set>
#include <string_view>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "pf/anchor.hpp"
#include "utils/error.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"
#include "utils/utf8.hpp"
#include "waf/render.hpp"
#include "waf/validate.hpp"

namespace zelkor::waf {
namespace {

constexpr std::string_view kTarget = "zelkor_edge_daemon::waf";
constexpr std::string_view kDone = "Deploy WAF done";
// Candidates are staged under the live names with this suffix.
constexpr std::string_view kCandidate = ".next";

tl::unexpected<WafError> other(std::string text) { return tl::unexpected(WafError{WafError::Kind::Other, std::move(text)}); }

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Removes the regular entries of `dir` whose names `match`; errors are passed over.
void remove_entries(const std::string& dir, const std::function<bool(std::string_view)>& match) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return;
    std::vector<std::string> doomed;
    while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (match(name)) doomed.emplace_back(name);
    }
    ::closedir(d);
    for (const auto& name : doomed) ::unlink((dir + "/" + name).c_str());
}

bool is_site_file(std::string_view name) {
    if (name.substr(0, 4) != "site" || !utils::is_valid_utf8(name)) return false;
    for (std::string_view suffix : {".crt", ".key", ".crt.tmp", ".key.tmp"}) {
        if (ends_with(name, suffix)) return true;
    }
    return false;
}

// Staged files of an earlier deploy that did not finish, and their temporaries.
bool is_candidate_file(std::string_view name) { return ends_with(name, ".next") || ends_with(name, ".next.tmp"); }

// ---- nginx ----

Status run_nginx(const WafHost& host, std::vector<std::string> args, std::string_view failure) {
    auto out = host.runner.run(utils::CommandSpec{host.paths.nginx, std::move(args), utils::kCommandTimeout});
    if (!out) return fail(fmt::format(fmt::runtime(failure), utils::display_command_error(out.error())));
    return {};
}

Status test_nginx_config(const WafHost& host, const std::string& conf) {
    return run_nginx(host, {"-c", conf, "-t"}, "nginx config test failed: {}");
}
Status start_nginx(const WafHost& host) {
    return run_nginx(host, {"-c", host.paths.nginx_conf()}, "Failed to start nginx: {}");
}
Status reload_nginx(const WafHost& host) {
    return run_nginx(host, {"-c", host.paths.nginx_conf(), "-s", "reload"}, "Failed to reload nginx: {}");
}
Status stop_nginx(const WafHost& host) {
    return run_nginx(host, {"-c", host.paths.nginx_conf(), "-s", "stop"}, "Failed to stop nginx: {}");
}

// nginx is signalled only when the pid file names a live nginx; a pid file left by one that died
// would make every signal fail, so it goes.
bool nginx_running(const WafHost& host) {
    if (service::find_running_pid(host.paths.pid_file, host.paths.nginx, host.probes)) return true;
    if (::unlink(host.paths.pid_file.c_str()) == 0) {
        log::warn(kTarget, "Removed stale nginx pid file {}", host.paths.pid_file);
    }
    return false;
}

// Reloads a running nginx or starts one; gives the word for the log.
Result<std::string_view> reload_or_start(const WafHost& host) {
    if (nginx_running(host)) {
        if (auto st = reload_nginx(host); !st) return tl::unexpected(st.error());
        return "reloaded";
    }
    if (auto st = start_nginx(host); !st) return tl::unexpected(st.error());
    return "started";
}

// The audit log holds whole requests, credentials included: readable by root only. ModSecurity
// keeps the mode of a file that exists.
void prepare_audit_log(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 || ::fchmod(fd, 0600) != 0) {
        log::warn(kTarget, "Failed to restrict the audit log {}: {}", path, errno_text(errno));
    }
    if (fd >= 0) ::close(fd);
}

// ---- the file set ----

struct Staged {
    std::string from;
    std::string to;
};

// Writes the new file set as candidates beside the live files; the candidate nginx.conf names
// only candidates. Gives the candidate nginx.conf and the renames that make the set live.
Result<std::pair<std::string, std::vector<Staged>>> stage(const WafHost& host, const WafData& data) {
    const WafPaths& p = host.paths;
    const std::string suffix(kCandidate);
    std::vector<Staged> renames;
    for (std::size_t i = 0; i < data.sites.size(); ++i) {
        const auto& tls = data.sites[i].tls;
        if (!tls) continue;
        Staged cert{p.site_cert(i) + suffix, p.site_cert(i)};
        Staged key{p.site_key(i) + suffix, p.site_key(i)};
        if (auto st = utils::write_atomic(cert.from, tls->certificate.pem_encoded); !st) return tl::unexpected(st.error());
        if (auto st = utils::write_atomic_with_mode(key.from, tls->private_key, 0600); !st) {
            return tl::unexpected(st.error());
        }
        renames.push_back(std::move(cert));
        renames.push_back(std::move(key));
    }
    Staged modsec{p.modsec_main_conf() + suffix, p.modsec_main_conf()};
    if (auto st = utils::write_atomic(modsec.from, render_modsec_main_conf(data, p.audit_log)); !st) {
        return tl::unexpected(st.error());
    }
    renames.push_back(std::move(modsec));
    const std::string conf = p.nginx_conf() + suffix;
    if (auto st = utils::write_atomic(conf, render_nginx_conf(data, NginxConfFiles{p.dir, suffix, p.pid_file})); !st) {
        return tl::unexpected(st.error());
    }
    return std::make_pair(conf, std::move(renames));
}

// Moves a checked set into place: certificates, keys and modsec-main.conf by rename, then the
// live nginx.conf, then the site files the new set no longer names.
Status swap_in(const WafHost& host, const WafData& data, const std::vector<Staged>& renames) {
    for (const auto& r : renames) {
        if (::rename(r.from.c_str(), r.to.c_str()) != 0) {
            return fail(fmt::format("rename {} -> {}: {}", r.from, r.to, errno_text(errno)));
        }
    }
    const WafPaths& p = host.paths;
    if (auto st = utils::write_atomic(p.nginx_conf(), render_nginx_conf(data, NginxConfFiles{p.dir, "", p.pid_file}));
        !st) {
        return st;
    }
    std::set<std::string, std::less<>> kept;
    for (const auto& r : renames) kept.insert(std::filesystem::path(r.to).filename().string());
    remove_entries(p.dir, [&](std::string_view name) { return is_site_file(name) && !kept.contains(name); });
    remove_entries(p.dir, is_candidate_file);
    return {};
}

}  // namespace

Status stage_check_swap(const WafHost& host, const WafData& data) {
    const std::string& dir = host.paths.dir;
    remove_entries(dir, is_candidate_file);
    auto staged = stage(host, data);
    if (!staged) {
        remove_entries(dir, is_candidate_file);
        return fail(staged.error());
    }
    if (auto st = test_nginx_config(host, staged->first); !st) {
        // The live files stay exactly as they were; no copy of the refused keys is left behind.
        remove_entries(dir, is_candidate_file);
        return st;
    }
    return swap_in(host, data, staged->second);
}

namespace {

tl::expected<std::string, WafError> deploy_sites(pf::PfctlOps& ops, const WafData& data, const WafHost& host) {
    const WafPaths& p = host.paths;
    std::error_code ec;
    std::filesystem::create_directories(p.dir, ec);
    if (ec) return tl::unexpected(WafError{WafError::Kind::CreateDir, fmt::format("create {}: {}", p.dir, errno_text(ec.value()))});

    // Before nginx's check, which already opens the audit log.
    prepare_audit_log(p.audit_log);
    if (auto st = stage_check_swap(host, data); !st) return other(st.error().message);

    auto word = reload_or_start(host);
    if (!word) return other(word.error().message);
    log::info(kTarget, "nginx (WAF) {}", *word);

    const std::string rules = render_waf_anchor_rules(data.sites);
    if (auto st = utils::write_atomic(p.anchor_conf(), rules); !st) return other(st.error().message);
    if (auto st = pf::apply_anchor(ops, kAnchor, rules, p.anchor_temp); !st) return other(st.error().message);
    log::info(kTarget, "PF anchor 'waf' reloaded");
    return std::string(kDone);
}

tl::expected<std::string, WafError> disable(pf::PfctlOps& ops, const WafHost& host) {
    const WafPaths& p = host.paths;
    if (nginx_running(host)) {
        if (auto st = stop_nginx(host); !st) log::warn(kTarget, "Failed to stop nginx on WAF disable: {}", st.error().message);
    }
    if (auto st = pf::apply_anchor(ops, kAnchor, "", p.anchor_temp); !st) return other(st.error().message);
    for (const std::string& file : {p.anchor_conf(), p.nginx_conf(), p.modsec_main_conf()}) ::unlink(file.c_str());
    prepare_waf_dir(p.dir);
    remove_entries(p.dir, is_candidate_file);
    log::info(kTarget, "WAF disabled (no sites)");
    return std::string(kDone);
}

}  // namespace

std::string display_waf_error(const WafError& err) {
    if (err.kind == WafError::Kind::NginxNotAvailable) return "nginx not available";
    return err.text;
}

void prepare_waf_dir(const std::string& dir) { remove_entries(dir, is_site_file); }

tl::expected<std::string, WafError> deploy_waf(pf::PfctlOps& ops, const WafData& data, const WafHost& host) {
    if (!utils::is_executable(host.paths.nginx)) return tl::unexpected(WafError{WafError::Kind::NginxNotAvailable, ""});
    if (auto problem = validate_waf(data)) return tl::unexpected(WafError{WafError::Kind::InvalidInput, std::move(*problem)});
    if (data.sites.empty()) return disable(ops, host);
    return deploy_sites(ops, data, host);
}

std::optional<std::string> init_waf(pf::PfctlOps& ops, const WafHost& host) {
    const WafPaths& p = host.paths;
    if (!utils::is_executable(p.nginx)) {
        log::warn(kTarget, "nginx not available at {}", p.nginx);
        return std::nullopt;
    }
    struct stat st {};
    if (::stat(p.nginx_conf().c_str(), &st) != 0) {
        log::info(kTarget, "No WAF LKG config found, WAF idle");
        return std::nullopt;
    }
    auto failed = [](std::string text) {
        log::warn(kTarget, "{}", text);
        return std::optional<std::string>(std::move(text));
    };
    prepare_audit_log(p.audit_log);
    auto word = reload_or_start(host);
    if (!word) return failed(fmt::format("WAF nginx restore from LKG failed: {}", word.error().message));
    log::info(kTarget, "nginx (WAF) {} from LKG config", *word);

    auto rules = utils::read_text_file(p.anchor_conf());
    if (!rules) return failed(fmt::format("WAF anchor LKG unreadable: {}", rules.error().message));
    if (auto applied = pf::apply_anchor(ops, kAnchor, *rules, p.anchor_temp); !applied) {
        return failed(fmt::format("WAF anchor reload from LKG failed: {}", applied.error().message));
    }
    return std::nullopt;
}

}  // namespace zelkor::waf
