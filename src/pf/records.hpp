#pragma once
// Request records of the packet filter: the policy, NAT, floating-IP and legacy rule records
// as the controller sends them. Readers check shape and types only; meaning is validated later.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "json/value.hpp"

namespace zelkor::pf {

// ---- policy ----

enum class DefaultPolicy { Block, Reject, Pass };

enum class Category { Emergency, System, SharedPre, LocalGw, AutoService };

struct ServiceDef {
    std::optional<std::string> proto;
    std::vector<std::string> src_ports;
    std::vector<std::string> dst_ports;
    std::optional<std::uint8_t> icmp_type;
    std::optional<std::uint8_t> icmp_code;
    std::optional<std::uint16_t> protocol_number;

    friend bool operator==(const ServiceDef&, const ServiceDef&) = default;
};

// A rule's service: a name from PolicyData::services, or a definition given inline.
struct ServiceRef {
    std::variant<std::string, ServiceDef> value;

    const std::string* name() const { return std::get_if<std::string>(&value); }
    const ServiceDef* inline_def() const { return std::get_if<ServiceDef>(&value); }

    friend bool operator==(const ServiceRef&, const ServiceRef&) = default;
};

struct PolicyRule {
    std::optional<std::string> name;
    std::string action;
    std::string direction;
    std::vector<std::string> applied_to;
    std::string source;
    std::string destination;
    std::optional<ServiceRef> service;
    bool log = false;
    bool stateful = true;
    Category category = Category::LocalGw;
    bool disabled = false;
    std::optional<std::string> notes;
    std::optional<std::string> tag;
    std::vector<std::string> profiles;

    friend bool operator==(const PolicyRule&, const PolicyRule&) = default;
};

struct PolicyData {
    std::uint64_t incarnation = 0;
    DefaultPolicy default_policy = DefaultPolicy::Block;
    bool default_log = true;
    bool tcp_strict = false;
    std::map<std::string, std::vector<std::string>> tables;
    std::map<std::string, ServiceDef> services;
    std::vector<PolicyRule> rules;

    friend bool operator==(const PolicyData&, const PolicyData&) = default;
};

// ---- NAT and floating IPs ----

enum class NatAction { Snat, Dnat, Binat, NoSnat, NoDnat };

enum class FirewallMatch { MatchInternalAddress, MatchExternalAddress, Bypass };

struct NatRule {
    std::optional<std::string> name;
    NatAction action = NatAction::Snat;
    std::string iface;
    std::string from;
    std::string to;
    std::optional<std::string> translated;
    std::optional<std::string> proto;
    std::optional<std::string> dst_ports;
    std::optional<std::string> translated_ports;
    std::optional<FirewallMatch> firewall_match;

    friend bool operator==(const NatRule&, const NatRule&) = default;
};

struct NatData {
    std::uint64_t incarnation = 0;
    std::vector<NatRule> rules;

    friend bool operator==(const NatData&, const NatData&) = default;
};

struct FloatingIpBinding {
    std::string public_ip;
    std::string private_ip;
    std::string iface;

    friend bool operator==(const FloatingIpBinding&, const FloatingIpBinding&) = default;
};

struct FloatingIpData {
    std::uint64_t incarnation = 0;
    std::vector<FloatingIpBinding> bindings;

    friend bool operator==(const FloatingIpData&, const FloatingIpData&) = default;
};

// ---- legacy (contract v1) rules ----

struct FwRuleData {
    std::string action;
    std::string direction;
    std::string iface;
    std::string from;
    std::string to;
    std::optional<std::string> proto;
    std::optional<std::uint16_t> rule_dst_port;
    std::optional<std::int32_t> log;  // read leniently: true/false count as 1/0
    bool stateful = true;
    std::string scope = "user";

    friend bool operator==(const FwRuleData&, const FwRuleData&) = default;
};

struct NatRuleData {
    std::string action;
    std::string iface;
    std::string from;
    std::string to;
    std::string nat_at;
    std::optional<std::string> proto;
    std::optional<std::uint16_t> dst_port;
    std::optional<std::uint16_t> nat_port;
    std::string scope = "user";

    friend bool operator==(const NatRuleData&, const NatRuleData&) = default;
};

// The legacy `fw` member: rules keyed by their order number (as text), in byte order of the keys.
using FwRuleMap = std::map<std::string, FwRuleData>;

// A legacy rule deployment (contract v1): the user filter and NAT rules.
struct DeployData {
    std::uint64_t incarnation = 0;
    std::vector<NatRuleData> nat;
    FwRuleMap fw;

    friend bool operator==(const DeployData&, const DeployData&) = default;

    static tl::expected<DeployData, std::string> from_json(const nlohmann::json& value);
    static tl::expected<DeployData, std::string> from_json(const json::TextValue& value);
};

// ---- readers: the record or the reader's error text ----

template <class T>
using ReadResult = tl::expected<T, std::string>;

ReadResult<PolicyData> deserialize_policy_data(const nlohmann::json& value);
ReadResult<PolicyData> deserialize_policy_data(const json::TextValue& value);
ReadResult<NatData> deserialize_nat_data(const nlohmann::json& value);
ReadResult<NatData> deserialize_nat_data(const json::TextValue& value);
ReadResult<std::vector<NatRule>> deserialize_nat_rules(const nlohmann::json& value);
ReadResult<FloatingIpData> deserialize_floating_ip_data(const nlohmann::json& value);
ReadResult<FloatingIpData> deserialize_floating_ip_data(const json::TextValue& value);
ReadResult<FwRuleMap> deserialize_fw_rule_map(const nlohmann::json& value);
// The `nat` member: an array of rules, or an object whose values are rules (keys dropped).
ReadResult<std::vector<NatRuleData>> list_or_map(const nlohmann::json& value);
ReadResult<std::vector<NatRuleData>> deserialize_nat_rule_data_list(const nlohmann::json& value);

// Wire names.
std::string_view wire_name(DefaultPolicy v);
std::string_view wire_name(Category v);
std::string_view wire_name(NatAction v);
std::string_view wire_name(FirewallMatch v);

}  // namespace zelkor::pf
