#pragma once
// Names and contents of the files haproxy reads its TLS material from: one PEM file per
// certificate under "{base}/certs", one crt-list file per TLS virtual server with SNI
// certificates directly under the base directory. Pure, so the configuration text and the file
// writer agree on every path.

#include <optional>
#include <string>
#include <string_view>

#include "lb/model/records.hpp"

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

}  // namespace zelkor::lb
