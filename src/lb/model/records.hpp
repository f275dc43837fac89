#pragma once
// The load-balancer configuration as the controller sends it and as its LKG file keeps it.
// Every enumeration is held by its position (the validator and the runtime compare positions);
// its wire name is `wire_name`.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "json/value.hpp"
#include "lb/model/ip_address.hpp"

namespace zelkor::lb {

enum class AdminState { Enabled, Disabled, GracefulDisabled };
enum class MonitorType { Tcp, Http, Https, Icmp, Udp };
enum class ProfileType { FastTcp, Http, FastUdp };
enum class XForwardedFor { Insert, Replace };
enum class SnatType { Automap, IpPool, Disabled };
enum class MatchStrategy { All, Any };
enum class RulePhase { Access, RequestRewrite, Forwarding, ResponseRewrite, Transport };
enum class MatchType { Header, Path, Method, Cookie, Sni };
enum class MatchOp { Equals, StartsWith, EndsWith, Contains, Regex };
// The first four are terminal.
enum class ActionType {
    SelectPool,
    Redirect,
    Reject,
    Drop,
    HeaderRewrite,
    HeaderDelete,
    ResponseHeaderRewrite,
    ResponseHeaderDelete,
};
enum class PoolAlgorithm { RoundRobin, WeightedRoundRobin, LeastConnection, WeightedLeastConnection, IpHash };
enum class SslMode { Termination, EndToEnd };
enum class TlsVersion { Tls1_2, Tls1_3 };
enum class VerifyMode { None, Required };
enum class SniMode { None, ClientHost, Fixed };
enum class PersistenceType { SourceIp, Cookie };
enum class CookieMode { Insert };

std::string_view wire_name(AdminState v);
std::string_view wire_name(MonitorType v);
std::string_view wire_name(ProfileType v);
std::string_view wire_name(XForwardedFor v);
std::string_view wire_name(SnatType v);
std::string_view wire_name(MatchStrategy v);
std::string_view wire_name(RulePhase v);
std::string_view wire_name(MatchType v);
std::string_view wire_name(MatchOp v);
std::string_view wire_name(ActionType v);
std::string_view wire_name(PoolAlgorithm v);
std::string_view wire_name(SslMode v);
std::string_view wire_name(TlsVersion v);
std::string_view wire_name(VerifyMode v);
std::string_view wire_name(SniMode v);
std::string_view wire_name(PersistenceType v);
std::string_view wire_name(CookieMode v);

inline bool is_terminal(ActionType v) { return static_cast<int>(v) < 4; }

struct Certificate {
    std::string id;
    std::string pem_encoded;
    std::optional<std::string> private_key;

    friend bool operator==(const Certificate&, const Certificate&) = default;
};

struct Profile {
    ProfileType type = ProfileType::FastTcp;
    std::optional<std::uint32_t> idle_timeout;
    std::optional<XForwardedFor> x_forwarded_for;
    bool http_redirect_to_https = false;

    friend bool operator==(const Profile&, const Profile&) = default;
};

struct Persistence {
    PersistenceType type = PersistenceType::SourceIp;
    std::optional<std::uint32_t> timeout;
    std::optional<std::string> cookie_name;
    std::optional<CookieMode> cookie_mode;

    friend bool operator==(const Persistence&, const Persistence&) = default;
};

struct ServerSsl {
    VerifyMode verify = VerifyMode::None;
    std::optional<std::string> ca_certificate;
    SniMode sni = SniMode::None;
    std::optional<std::string> sni_name;

    friend bool operator==(const ServerSsl&, const ServerSsl&) = default;
};

struct SslConfig {
    SslMode mode = SslMode::Termination;
    std::string default_certificate;
    std::vector<std::string> sni_certificates;
    TlsVersion min_version = TlsVersion::Tls1_2;
    std::optional<ServerSsl> server_ssl;

    friend bool operator==(const SslConfig&, const SslConfig&) = default;
};

struct Match {
    MatchType type = MatchType::Header;
    std::optional<std::string> name;
    MatchOp op = MatchOp::Equals;
    std::string value;
    bool case_sensitive = true;
    bool inverse = false;

    friend bool operator==(const Match&, const Match&) = default;
};

struct Action {
    ActionType type = ActionType::SelectPool;
    std::optional<std::string> pool;
    std::optional<std::uint32_t> status;
    std::optional<std::string> location;
    std::optional<std::string> name;
    std::optional<std::string> value;

    friend bool operator==(const Action&, const Action&) = default;
};

struct L7Rule {
    RulePhase phase = RulePhase::Access;
    MatchStrategy match_strategy = MatchStrategy::Any;
    std::vector<Match> match;
    std::vector<Action> action;

    friend bool operator==(const L7Rule&, const L7Rule&) = default;
};

struct VirtualServer {
    std::string id;
    IpAddress ip_address;
    std::vector<std::string> ports;
    Profile profile;
    std::string pool;
    bool enabled = true;
    std::optional<std::uint32_t> max_concurrent_connections;
    std::optional<SslConfig> ssl;
    std::optional<Persistence> persistence;
    std::vector<L7Rule> rules;

    friend bool operator==(const VirtualServer&, const VirtualServer&) = default;
};

struct Member {
    IpAddress ip;
    std::uint16_t port = 0;
    std::uint32_t weight = 1;
    bool backup = false;
    AdminState admin_state = AdminState::Enabled;

    friend bool operator==(const Member&, const Member&) = default;
};

struct Monitor {
    MonitorType type = MonitorType::Tcp;
    std::uint32_t interval = 5;
    std::uint32_t timeout = 15;
    std::uint32_t rise = 3;
    std::uint32_t fall = 3;
    std::optional<std::string> method;
    std::optional<std::string> url;
    std::optional<std::vector<std::uint32_t>> expect_status;
    std::optional<std::uint16_t> port;
    std::optional<std::string> send;
    std::optional<std::string> receive;
    std::optional<std::uint32_t> max_fails;

    friend bool operator==(const Monitor&, const Monitor&) = default;
};

struct Snat {
    SnatType type = SnatType::Automap;
    std::vector<IpAddress> ip_addresses;

    friend bool operator==(const Snat&, const Snat&) = default;
};

struct Pool {
    std::string id;
    PoolAlgorithm algorithm = PoolAlgorithm::RoundRobin;
    std::uint32_t min_active_members = 1;
    std::optional<Snat> snat;
    std::vector<Member> members;
    std::optional<Monitor> monitor;

    friend bool operator==(const Pool&, const Pool&) = default;
};

struct LbData {
    bool enabled = true;
    std::vector<Certificate> certificates;
    std::vector<VirtualServer> virtual_servers;
    std::vector<Pool> pools;

    friend bool operator==(const LbData&, const LbData&) = default;
};

// Params of "edge-deploy-lb": `incarnation` beside the LbData fields in one object.
struct DeployLbParams {
    std::uint64_t incarnation = 0;
    LbData data;

    friend bool operator==(const DeployLbParams&, const DeployLbParams&) = default;
};

// ---- reading and writing ----

// The request road: the params as a value or as the request's text, with the same outcome. The
// first problem ends reading with one message; top-level keys that name no LbData field are
// dropped, each logged.
tl::expected<DeployLbParams, std::string> deserialize_deploy_lb_params(const nlohmann::json& params);
tl::expected<DeployLbParams, std::string> deserialize_deploy_lb_params(const json::TextValue& params);

// The LKG road: the whole text of the LKG file, in document order; nothing but whitespace may
// follow the value. Messages end with " at line {} column {}".
tl::expected<LbData, std::string> parse_lb_data(std::string_view text);

// The pretty LKG form: two-space indentation, every field in declared order, no final line feed.
std::string serialize_lb_data(const LbData& data);

// ---- helpers the validation shares with the runtime ----

// Profile use of each pool id: 0 unnamed, 1 fast_tcp, 2 http, 3 fast_udp only, 4 mixed.
inline constexpr std::uint8_t kProfileUseMixed = 4;
using ProfileUseMap = std::map<std::string, std::uint8_t, std::less<>>;
ProfileUseMap map_pool_profiles(const LbData& data);

// "lb_udp_" and the id with '-', '.' and ':' as '_'.
std::string udp_table_name(std::string_view pool_id);

// Whether the virtual server names the pool, by `pool` or by a SELECT_POOL action.
bool find_pool_reference(const VirtualServer& vs, std::string_view pool_id);

}  // namespace zelkor::lb
