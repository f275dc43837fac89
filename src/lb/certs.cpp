/*
 * Derives the paths and bytes of the TLS files, writes them, and removes the ones a configuration
 * no longer wants. write_lb_cert_files writes each PEM and crt-list file atomically and returns
 * the ids it wrote. remove_stale_lb_certs then lists the two directories and unlinks every file
 * whose name maps, through pem_file_key or crt_list_file_key, to an id outside that set.
 * write_lb_certificates runs the two in that order and skips the removal when any write fails.
 */
#include "lb/certs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "utils/fd.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"

namespace zelkor::lb {

namespace {

constexpr std::string_view kCrtListPrefix = "crt-list-";
constexpr std::string_view kCrtListSuffix = ".txt";
constexpr std::string_view kPemSuffix = ".pem";
constexpr std::string_view kPemTmpSuffix = ".pem.tmp";
constexpr std::string_view kCertsTarget = "zelkor_edge_daemon::lb::certs";

// Above the base directory the operator may have put the state elsewhere; from the base down
// the directories are the daemon's own.
std::string lb_state_root(const std::string& base_dir) {
    // Example: "/var/zelkor/./lb" normalises to "/var/zelkor/lb", giving the root "/var/zelkor".
    return std::filesystem::path(base_dir).lexically_normal().parent_path().string();
}

}  // namespace

Status prepare_lb_base_dir(const std::string& base_dir) {
    if (auto st = utils::prepare_own_dir(lb_state_root(base_dir), base_dir); !st) {
        return fail(fmt::format("Failed to create {}: {}", base_dir, st.error().message));
    }
    return {};
}

std::string lb_cert_dir(std::string_view base_dir) { return fmt::format("{}/certs", base_dir); }

std::string lb_cert_path(std::string_view base_dir, std::string_view cert_id) {
    return fmt::format("{}/certs/{}.pem", base_dir, cert_id);
}

std::string crt_list_path(std::string_view base_dir, std::string_view vs_id) {
    return fmt::format("{}/{}{}{}", base_dir, kCrtListPrefix, vs_id, kCrtListSuffix);
}

std::string cert_file_content(const Certificate& cert) {
    if (!cert.private_key) return cert.pem_encoded;
    // Key "K" with certificate "P" gives "K\nP"; an empty key string still gets the line feed, so
    // that file starts with an empty line.
    std::string out = *cert.private_key;
    // Without it the key's last line and the certificate's first would run together.
    if (out.empty() || out.back() != '\n') out.push_back('\n');
    out += cert.pem_encoded;
    return out;
}

std::string crt_list_content(std::string_view base_dir, const SslConfig& ssl) {
    // Base "/x", default "a" and SNI ["b"] give "/x/certs/a.pem\n/x/certs/b.pem\n".
    std::string out = lb_cert_path(base_dir, ssl.default_certificate) + '\n';
    for (const auto& id : ssl.sni_certificates) out += lb_cert_path(base_dir, id) + '\n';
    return out;
}

std::optional<std::string_view> pem_file_key(std::string_view file_name) {
    // ".pem" is tried first; "c1.pem.tmp" fails it and then matches ".pem.tmp", giving "c1". The
    // key is a view into file_name, so the argument must outlive it.
    for (const std::string_view suffix : {kPemSuffix, kPemTmpSuffix}) {
        if (file_name.ends_with(suffix)) return file_name.substr(0, file_name.size() - suffix.size());
    }
    return std::nullopt;
}

std::optional<std::string_view> crt_list_file_key(std::string_view file_name) {
    // The length test keeps the substr length below from wrapping; "crt-list-vs1.txt" gives "vs1"
    // and "crt-list-.txt" the empty id.
    if (file_name.size() < kCrtListPrefix.size() + kCrtListSuffix.size() || !file_name.starts_with(kCrtListPrefix) ||
        !file_name.ends_with(kCrtListSuffix)) {
        return std::nullopt;
    }
    return file_name.substr(kCrtListPrefix.size(), file_name.size() - kCrtListPrefix.size() - kCrtListSuffix.size());
}

Result<WantedCertFiles> write_lb_cert_files(const LbData& data, const std::string& base_dir) {
    const std::string dir = lb_cert_dir(base_dir);
    // The directory holds private keys; an existing one with wider bits is narrowed too.
    if (auto st = utils::prepare_own_dir(lb_state_root(base_dir), dir, 0700); !st) {
        return fail(fmt::format("Failed to create {}: {}", dir, st.error().message));
    }

    WantedCertFiles wanted;
    // Writing stops at the first failure, leaving the earlier certificates written with no set
    // returned for them; a repeated id rewrites the same path and the set keeps it once.
    for (const auto& cert : data.certificates) {
        if (auto st = utils::write_atomic_with_mode(lb_cert_path(base_dir, cert.id), cert_file_content(cert), 0600);
            !st) {
            return tl::unexpected(st.error());
        }
        wanted.certificates.insert(cert.id);
    }
    for (const auto& vs : data.virtual_servers) {
        // Only a virtual server that is enabled, has TLS and names at least one SNI certificate
        // gets a crt-list.
        if (!vs.enabled || !vs.ssl || vs.ssl->sni_certificates.empty()) continue;
        if (auto st = utils::write_atomic(crt_list_path(base_dir, vs.id), crt_list_content(base_dir, *vs.ssl)); !st) {
            return tl::unexpected(st.error());
        }
        wanted.crt_lists.insert(vs.id);
    }
    return wanted;
}

void remove_stale_lb_certs(const std::string& base_dir, const WantedCertFiles& wanted) {
    // Each directory is judged by its own rule, so a file of the base directory not named like a
    // crt-list is never touched.
    remove_stale_lb_cert_files(lb_cert_dir(base_dir), wanted.certificates, pem_file_key);
    remove_stale_lb_cert_files(base_dir, wanted.crt_lists, crt_list_file_key);
}

Status write_lb_certificates(const LbData& data, const std::string& base_dir) {
    auto wanted = write_lb_cert_files(data, base_dir);
    if (!wanted) return tl::unexpected(std::move(wanted.error()));
    remove_stale_lb_certs(base_dir, *wanted);
    return {};
}

void remove_stale_lb_cert_files(const std::string& dir, const std::set<std::string, std::less<>>& wanted,
                                const StaleFileRule& rule) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
        log::warn(kCertsTarget, "Failed to list {} for LB certificate cleanup", dir);
        return;
    }
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
    ::closedir(d);
    for (const auto& raw : names) {
        if (raw == "." || raw == "..") continue;
        // The rule and the log lines see the decoded name, so wanted ids are compared against that
        // form.
        const std::string name = utils::from_utf8_lossy(raw);
        const auto key = rule(name);
        if (!key || wanted.contains(*key)) continue;
        // The name as listed: a replaced character would name another file.
        const std::string path = dir + "/" + raw;
        // A failure, such as a directory under a matching name, is only logged, and the loop goes
        // on to the next name.
        if (::unlink(path.c_str()) == 0) {
            log::info(kCertsTarget, "Removed stale LB certificate file {}", name);
        } else {
            log::warn(kCertsTarget, "Failed to remove stale {}: {}", name, errno_text(errno));
        }
    }
}

}  // namespace zelkor::lb
