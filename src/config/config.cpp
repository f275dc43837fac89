/*
 * Turns the command line and the settings files into a DaemonConfig. cli_command binds CLI11
 * options straight into a CliArgs, and parse_command_line returns either those args or the text
 * and code to exit with. load_config then reads, in order, the identifier file, the INI file, the
 * log level, the AMQP URL, both version files and the numeric settings, and returns the first
 * failure it meets. URL building percent-encodes the credentials, and masking hides the password
 * for logs.
 */
#include "config/config.hpp"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "config/ini.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"
#include "utils/utf8.hpp"

namespace zelkor::config {
namespace {

// The command-line description, bound to `args`.
std::unique_ptr<CLI::App> cli_command(CliArgs& args) {
    // Options write into `args` by reference, so `args` must outlive the returned app.
    auto app = std::make_unique<CLI::App>("", "zelkor-edge-daemon");
    // A repeated option keeps its last value: "-l debug -l info" gives "info".
    app->option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    // amqp_url and log_level are optionals that stay empty unless given, which lets load_config
    // tell "not given" apart from a value.
    app->add_option("-u,--url", args.amqp_url, "AMQP broker URL")->type_name("AMQP_URL");
    app->add_option("-c,--config", args.config_path, "Configuration file")
        ->type_name("CONFIG_PATH")
        ->capture_default_str();
    app->add_option("-d,--database-path", args.db_path, "Directory of the packet-log database")
        ->type_name("DB_PATH")
        ->capture_default_str();
    app->add_option("-l,--debug-level", args.log_level, "Log level")->type_name("LOG_LEVEL");
    app->add_option("--uuid-path", args.uuid_path, "File holding the edge identifier")
        ->type_name("UUID_PATH")
        ->capture_default_str();
    app->add_option("--base-version-path", args.base_version_path, "Base version file")
        ->type_name("BASE_VERSION_PATH")
        ->capture_default_str();
    app->add_option("--ctrl-version-path", args.ctrl_version_path, "Daemon version file")
        ->type_name("CTRL_VERSION_PATH")
        ->capture_default_str();
    return app;
}

bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// Encodes byte by byte, so each byte of a multi-byte character becomes its own escape: "p@ss"
// becomes "p%40ss".
std::string percent_encode(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        if (is_unreserved(c)) {
            out += static_cast<char>(c);
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

}  // namespace

// A fresh CliArgs makes the help show the built-in defaults.
std::string cli_usage() {
    CliArgs args;
    return cli_command(args)->help();
}

std::variant<CliArgs, CliExit> parse_command_line(const std::vector<std::string>& argv) {
    CliArgs args;
    auto app = cli_command(args);
    // argv[0] is skipped, so the number in the message counts arguments from 1.
    for (std::size_t i = 1; i < argv.size(); ++i) {
        if (!utils::is_valid_utf8(argv[i])) {
            return CliExit{2, "", fmt::format("error: invalid UTF-8 in argument {}\n\n{}", i, app->help())};
        }
    }
    std::vector<const char*> raw;
    raw.reserve(argv.size());
    for (const auto& a : argv) raw.push_back(a.c_str());
    try {
        app->parse(static_cast<int>(raw.size()), raw.data());
    } catch (const CLI::CallForHelp&) {
        // Help goes to standard output with code 0, and parse errors go to standard error with
        // code 2.
        return CliExit{0, app->help(), ""};
    } catch (const CLI::ParseError& e) {
        return CliExit{2, "", fmt::format("error: {}\n\n{}", e.what(), app->help())};
    }
    return args;
}

CliArgs CliArgs::from_command_line(int argc, const char* const* argv) {
    std::vector<std::string> list(argv, argv + argc);
    // An empty argv gets a program name, so skipping argv[0] never drops a real argument.
    if (list.empty()) list.emplace_back("zelkor-edge-daemon");
    auto parsed = parse_command_line(list);
    if (auto* exit = std::get_if<CliExit>(&parsed)) {
        std::fputs(exit->out.c_str(), stdout);
        std::fputs(exit->err.c_str(), stderr);
        std::fflush(stdout);
        std::fflush(stderr);
        // Worker threads of the runtime are running: leave without running static destructors.
        std::_Exit(exit->code);
    }
    return std::get<CliArgs>(std::move(parsed));
}

std::string default_dns_iface() { return "lan0"; }
std::string default_dhcp_lease_file() { return "/var/db/dhcpd/dhcpd.leases"; }

template <class T>
std::optional<T> parse_or_default(const std::string& text) {
    // The width's maximum is the upper bound, so "70000" for a uint16_t gives nothing and the
    // caller's fallback is used.
    const auto v = utils::parse_unsigned(text, std::numeric_limits<T>::max());
    if (!v) return std::nullopt;
    return static_cast<T>(*v);
}
// The template is defined only in this file, so each width used elsewhere is instantiated here.
template std::optional<std::uint16_t> parse_or_default<std::uint16_t>(const std::string&);
template std::optional<std::uint32_t> parse_or_default<std::uint32_t>(const std::string&);
template std::optional<std::uint64_t> parse_or_default<std::uint64_t>(const std::string&);

Result<std::uint32_t> read_version_file(const std::string& path) {
    const auto text = utils::read_text_file(path);
    // An unreadable file is not an error: the version becomes 0.
    if (!text) {
        log::warn(log::kConfig, "File {} does not exist, set version to 0.0.0", path);
        return 0u;
    }
    const std::string_view trimmed = utils::trim(*text);
    const auto invalid = [&] { return fail(fmt::format("File {} contains invalid version: {}", path, trimmed)); };

    std::string_view parts[3];
    std::string_view rest = trimmed;
    // Exactly three dot-separated fields are needed: "1.2" fails at the second field because no
    // dot follows it.
    for (int i = 0; i < 3; ++i) {
        const auto dot = rest.find('.');
        if (dot == std::string_view::npos) {
            if (i < 2) return invalid();
            parts[i] = rest;
        } else {
            parts[i] = rest.substr(0, dot);
            rest = rest.substr(dot + 1);
        }
    }
    const auto major = utils::parse_unsigned(parts[0], 255);
    const auto minor = utils::parse_unsigned(parts[1], 255);
    const auto patch = utils::parse_unsigned(parts[2], 65535);
    if (!major || !minor || !patch) return invalid();
    // Patch takes the low 16 bits: "2.5.10" gives 33554432 + 327680 + 10 = 33882122.
    return static_cast<std::uint32_t>((*major << 24) | (*minor << 16) | *patch);
}

std::string build_amqp_url(const std::string& host, const std::string& user, const std::string& password,
                           const std::string& vhost) {
    return fmt::format("amqp://{}:{}@{}/{}", percent_encode(user), percent_encode(password), host,
                       percent_encode(vhost));
}

std::string mask_amqp_url(const std::string& url) {
    const auto scheme_end = url.find("://");
    const std::size_t start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
    const auto at = url.rfind('@');
    if (at == std::string::npos || at < start) return url;
    const auto colon = url.find(':', start);
    if (colon == std::string::npos || colon > at) return url;
    return url.substr(0, colon + 1) + "********" + url.substr(at);
}

Result<DaemonConfig> load_config(const CliArgs& args) {
    DaemonConfig cfg;

    const auto uuid = utils::read_text_file(args.uuid_path);
    if (!uuid) return fail(Error(fmt::format("Failed to read file {}", args.uuid_path), uuid.error().message));
    cfg.uuid = std::string(utils::trim(*uuid));
    // Queue names are built from the identifier; an empty one cannot name a queue.
    if (cfg.uuid.empty()) return fail(fmt::format("UUID file {} is empty", args.uuid_path));

    auto ini = IniFile::load(args.config_path);
    if (!ini) return fail(Error(fmt::format("Failed to load config {}", args.config_path), ini.error().message));

    if (args.log_level) {
        cfg.log_level = *args.log_level;
    } else {
        // The command line wins over the INI file, which wins over "info".
        cfg.log_level = ini->get("LOG", "level").value_or("info");
    }

    // A URL given on the command line replaces all four INI fields, which are then not required.
    if (args.amqp_url) {
        cfg.amqp_url = *args.amqp_url;
    } else {
        const auto host = ini->get("AMQP", "Host");
        if (!host) return fail("Missing AMQP Host");
        const auto user = ini->get("AMQP", "User");
        if (!user) return fail("Missing AMQP User");
        const auto password = ini->get("AMQP", "Password");
        if (!password) return fail("Missing AMQP Password");
        const auto vhost = ini->get("AMQP", "Vhost");
        if (!vhost) return fail("Missing AMQP Vhost");
        cfg.amqp_url = build_amqp_url(*host, *user, *password, *vhost);
    }

    auto base = read_version_file(args.base_version_path);
    if (!base) return tl::unexpected(base.error());
    cfg.base_version = *base;
    auto ctrl = read_version_file(args.ctrl_version_path);
    if (!ctrl) return tl::unexpected(ctrl.error());
    cfg.ctrl_version = *ctrl;

    // A missing key or an unparseable value both fall back silently: port "abc" gives 5300.
    const auto number = [&]<class T>(const char* section, const char* key, T fallback) -> T {
        const auto text = ini->get(section, key);
        if (!text) return fallback;
        return parse_or_default<T>(*text).value_or(fallback);
    };
    cfg.dns_iface = ini->get("DNS", "iface").value_or(default_dns_iface());
    cfg.dns_port = number("DNS", "port", std::uint16_t{5300});
    cfg.dns_cache_size = number("DNS", "cache_size", std::uint32_t{1000});
    cfg.dhcp_lease_file = ini->get("DHCP", "lease_file").value_or(default_dhcp_lease_file());
    cfg.dhcp_default_lease_time = number("DHCP", "default_lease_time", std::uint32_t{43200});
    cfg.dhcp_max_lease_time = number("DHCP", "max_lease_time", std::uint32_t{86400});
    cfg.max_reply_bytes = number("AMQP", "max_reply_bytes", kDefaultMaxReplyBytes);
    cfg.db_path = args.db_path;
    return cfg;
}

}  // namespace zelkor::config
