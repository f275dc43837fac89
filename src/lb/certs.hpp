#pragma once
// Names and contents of the files haproxy reads its TLS material from: one PEM file per
// certificate under "{base}/certs", one crt-list file per TLS virtual server with SNI
// certificates directly under the base directory. Pure, so the configuration text and the file
// writer agree on every path.

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "lb/model/records.hpp"
#include "utils/error.hpp"

namespace zelkor::lb {

inline constexpr std::string_view kLbCertBaseDir = "/var/zelkor/lb";

// "{base}/certs"
std::string lb_cert_dir(std::string_view base_dir);
// "{base}/certs/{id}.pem"
std::string lb_cert_path(std::string_view base_dir, std::string_view cert_id);
// "{base}/crt-list-{id}.txt"
std::string crt_list_path(std::string_view base_dir, std::string_view vs_id);

// The private key when there is one, ended by a line feed, then the certificate as sent.
std::string cert_file_content(const Certificate& cert);

// One path per line: the default certificate first, then the SNI certificates in order.
std::string crt_list_content(std::string_view base_dir, const SslConfig& ssl);

// The certificate id a file of the certificate directory belongs to: names ending ".pem", or
// ".pem.tmp" for the leftover of an interrupted write; none for any other name.
std::optional<std::string_view> pem_file_key(std::string_view file_name);

// The virtual server id a file of the base directory belongs to: "crt-list-{id}.txt" (the id
// may be empty); none for any other name.
std::optional<std::string_view> crt_list_file_key(std::string_view file_name);

// The ids whose files a configuration wants: every certificate, and every enabled virtual server
// with TLS and SNI certificates (its crt-list).
struct WantedCertFiles {
    std::set<std::string, std::less<>> certificates;
    std::set<std::string, std::less<>> crt_lists;
};

// Makes `base_dir` a real directory of the daemon's own (utils::prepare_own_dir below its
// parent, which the operator may have put elsewhere): "Failed to create {}: {}".
Status prepare_lb_base_dir(const std::string& base_dir);

// Writes the certificate directory (0700) with one PEM file per certificate (0600) and the
// crt-list files under `base_dir`, without removing anything. The base and certificate
// directories are the daemon's own (utils::prepare_own_dir). "Failed to create {}: {}", or the
// texts of the atomic writers.
Result<WantedCertFiles> write_lb_cert_files(const LbData& data, const std::string& base_dir);

// Removes the files of `base_dir` that `wanted` no longer names (see remove_stale_lb_cert_files).
void remove_stale_lb_certs(const std::string& base_dir, const WantedCertFiles& wanted);

// write_lb_cert_files, then the clean-up of stale files.
Status write_lb_certificates(const LbData& data, const std::string& base_dir);

// Tells the key a file name is judged by, or none for a name the rule never judges.
using StaleFileRule = std::function<std::optional<std::string_view>(std::string_view)>;

// Removes every file of `dir` whose name has a key under `rule` that is not in `wanted`. Problems
// are logged and passed over: a failed clean-up never fails a deploy.
void remove_stale_lb_cert_files(const std::string& dir, const std::set<std::string, std::less<>>& wanted,
                                const StaleFileRule& rule);

}  // namespace zelkor::lb
