#pragma once
// The settings of a run: command line, INI file, edge identifier and version files.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "utils/error.hpp"

namespace zelkor::config {

inline constexpr const char* kDefaultConfigPath = "/usr/local/etc/zelkor-edge.config";
inline constexpr const char* kDefaultDbPath = "/var/db";
inline constexpr const char* kDefaultUuidPath = "/UUID";
inline constexpr const char* kDefaultBaseVersionPath = "/etc/edge_base_version";
inline constexpr const char* kDefaultCtrlVersionPath = "/usr/local/etc/edge_daemon_version";
inline constexpr std::uint64_t kDefaultMaxReplyBytes = 33554432;

struct CliArgs {
    std::optional<std::string> amqp_url;
    std::string config_path = kDefaultConfigPath;
    std::string db_path = kDefaultDbPath;
    std::optional<std::string> log_level;
    std::string uuid_path = kDefaultUuidPath;
    std::string base_version_path = kDefaultBaseVersionPath;
    std::string ctrl_version_path = kDefaultCtrlVersionPath;

    // Parses the process arguments; on a bad command line prints the parser's message and the
    // usage to standard error and exits with 2, on --help prints the usage and exits with 0.
    static CliArgs from_command_line(int argc, const char* const* argv);
};

// What parsing the command line asks for instead of a CliArgs: print these texts and exit.
struct CliExit {
    int code = 0;
    std::string out;
    std::string err;
};

// The pure half of from_command_line; argv[0] is the program name.
std::variant<CliArgs, CliExit> parse_command_line(const std::vector<std::string>& argv);

// The usage text (each option with its placeholder and default).
std::string cli_usage();

struct DnsSettings {
    std::string iface = "lan0";
    std::uint16_t port = 5300;
    std::uint32_t cache_size = 1000;
};

struct DhcpSettings {
    std::string lease_file = "/var/db/dhcpd/dhcpd.leases";
    std::uint32_t default_lease_time = 43200;
    std::uint32_t max_lease_time = 86400;
};

std::string default_dns_iface();
std::string default_dhcp_lease_file();

struct DaemonConfig {
    std::string uuid;
    std::string amqp_url;
    std::string db_path;
    std::string log_level;
    std::string dns_iface = default_dns_iface();
    std::uint16_t dns_port = 5300;
    std::uint32_t dns_cache_size = 1000;
    std::string dhcp_lease_file = default_dhcp_lease_file();
    std::uint32_t dhcp_default_lease_time = 43200;
    std::uint32_t dhcp_max_lease_time = 86400;
    std::uint64_t max_reply_bytes = kDefaultMaxReplyBytes;
    std::uint32_t base_version = 0;
    std::uint32_t ctrl_version = 0;

    DnsSettings dns_settings() const { return {dns_iface, dns_port, dns_cache_size}; }
    DhcpSettings dhcp_settings() const {
        return {dhcp_lease_file, dhcp_default_lease_time, dhcp_max_lease_time};
    }
};

Result<DaemonConfig> load_config(const CliArgs& args);

// major<<24 | minor<<16 | patch; 0 (with a warning) when the file cannot be read.
Result<std::uint32_t> read_version_file(const std::string& path);

// A number of the given width, or nothing when the text is not one (the caller then uses its default).
template <class T>
std::optional<T> parse_or_default(const std::string& text);

// "amqp://{user}:{password}@{host}/{vhost}" with user, password and vhost percent-encoded.
std::string build_amqp_url(const std::string& host, const std::string& user, const std::string& password,
                           const std::string& vhost);

// The URL as it may be logged: the whole password replaced by "********".
std::string mask_amqp_url(const std::string& url);

}  // namespace zelkor::config
