#include "lb/certs.hpp"

#include <fmt/format.h>

namespace zelkor::lb {

namespace {

constexpr std::string_view kCrtListPrefix = "crt-list-";
constexpr std::string_view kCrtListSuffix = ".txt";
constexpr std::string_view kPemSuffix = ".pem";
constexpr std::string_view kPemTmpSuffix = ".pem.tmp";

}  // namespace

std::string lb_cert_dir(std::string_view base_dir) { return fmt::format("{}/certs", base_dir); }

std::string lb_cert_path(std::string_view base_dir, std::string_view cert_id) {
    return fmt::format("{}/certs/{}.pem", base_dir, cert_id);
}

std::string crt_list_path(std::string_view base_dir, std::string_view vs_id) {
    return fmt::format("{}/{}{}{}", base_dir, kCrtListPrefix, vs_id, kCrtListSuffix);
}

std::string cert_file_content(const Certificate& cert) {
    if (!cert.private_key) return cert.pem_encoded;
    std::string out = *cert.private_key;
    // Without it the key's last line and the certificate's first would run together.
    if (out.empty() || out.back() != '\n') out.push_back('\n');
    out += cert.pem_encoded;
    return out;
}

std::string crt_list_content(std::string_view base_dir, const SslConfig& ssl) {
    std::string out = lb_cert_path(base_dir, ssl.default_certificate) + '\n';
    for (const auto& id : ssl.sni_certificates) out += lb_cert_path(base_dir, id) + '\n';
    return out;
}

std::optional<std::string_view> pem_file_key(std::string_view file_name) {
    for (const std::string_view suffix : {kPemSuffix, kPemTmpSuffix}) {
        if (file_name.ends_with(suffix)) return file_name.substr(0, file_name.size() - suffix.size());
    }
    return std::nullopt;
}

std::optional<std::string_view> crt_list_file_key(std::string_view file_name) {
    if (file_name.size() < kCrtListPrefix.size() + kCrtListSuffix.size() || !file_name.starts_with(kCrtListPrefix) ||
        !file_name.ends_with(kCrtListSuffix)) {
        return std::nullopt;
    }
    return file_name.substr(kCrtListPrefix.size(), file_name.size() - kCrtListPrefix.size() - kCrtListSuffix.size());
}

}  // namespace zelkor::lb
