/*
 * Describes for the generic json reader and writer how each packet-filter record maps to JSON.
 * EnumTraits give each enum's wire names in declaration order; RecordTraits give each record's
 * keys, the member each fills, which are required, and whether unknown keys are rejected or
 * skipped. Three custom readers cover what a field table cannot: a ServiceRef that is a string or
 * an object, the lenient legacy log value, and a nat member that is an array or an object. The
 * policy, service and floating-IP records reject unknown keys; the NAT and legacy records skip
 * them.
 */
#pragma once
// Field tables of the packet-filter records, for readers that embed them (the bootstrap
// records) and for the pf readers themselves.

#include <limits>

#include "json/read.hpp"
#include "pf/records.hpp"

namespace zelkor::json {

// The names follow the enum's declaration order: block, reject, pass match Block, Reject, Pass.
template <>
struct EnumTraits<pf::DefaultPolicy> {
    static constexpr std::array<std::string_view, 3> names{"block", "reject", "pass"};
};
template <>
struct EnumTraits<pf::Category> {
    static constexpr std::array<std::string_view, 5> names{"emergency", "system", "shared_pre", "local_gw",
                                                           "auto_service"};
};
// NAT actions use upper-case wire names, unlike the policy enums.
template <>
struct EnumTraits<pf::NatAction> {
    static constexpr std::array<std::string_view, 5> names{"SNAT", "DNAT", "BINAT", "NO_SNAT", "NO_DNAT"};
};
template <>
struct EnumTraits<pf::FirewallMatch> {
    static constexpr std::array<std::string_view, 3> names{"MATCH_INTERNAL_ADDRESS", "MATCH_EXTERNAL_ADDRESS",
                                                           "BYPASS"};
};

template <>
struct RecordTraits<pf::ServiceDef> {
    using R = pf::ServiceDef;
    static constexpr std::string_view name = "ServiceDef";
    // A stray key in a service object fails the read, and then the untagged ServiceRef reports its
    // fixed error instead.
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr std::tuple fields{
        field("proto", &R::proto),
        field("src_ports", &R::src_ports),
        field("dst_ports", &R::dst_ports),
        field("icmp_type", &R::icmp_type),
        field("icmp_code", &R::icmp_code),
        field("protocol_number", &R::protocol_number),
    };
};

}  // namespace zelkor::json

namespace zelkor::pf {

// Untagged: a string names a service; anything else must read as an inline ServiceDef, and when
// it does not, the inner error is dropped for one fixed text.
template <class V>
bool read_value(const V& v, ServiceRef& out, json::ReadContext& cx) {
    using A = json::Access<V>;
    // Any JSON string is taken as a service name; whether it exists is checked only when the rule
    // is rendered.
    if (A::is_string(v)) {
        out.value = A::get_string(v);
        return true;
    }
    ServiceDef def;
    // Numbers, arrays, booleans and null all fall through to this attempt and, failing it, get the
    // fixed message.
    if (json::try_read_value(v, def, cx)) {
        out.value = std::move(def);
        return true;
    }
    return cx.fail("data did not match any variant of untagged enum ServiceRef");
}

// The variant holds one of the two, so when there is no name, inline_def is non-null.
inline nlohmann::ordered_json write_value(const ServiceRef& v) {
    if (const auto* n = v.name()) return *n;
    return json::write_value(*v.inline_def());
}

// `log` of a legacy filter rule: null, a boolean (1 or 0) or a 32-bit integer.
struct LenientLogRule {
    // The limits are widened to 64 bits so the comparisons cannot overflow. Examples: true reads
    // as 1, null as empty, -1 as -1, and a string fails as an invalid type.
    template <class V>
    static bool read(const V& v, std::optional<std::int32_t>& out, json::ReadContext& cx) {
        using A = json::Access<V>;
        constexpr std::int64_t lo = std::numeric_limits<std::int32_t>::min();
        constexpr std::int64_t hi = std::numeric_limits<std::int32_t>::max();
        if (A::is_null(v)) {
            out.reset();
        } else if (A::is_bool(v)) {
            out = A::get_bool(v) ? 1 : 0;
        } else if (A::is_unsigned(v)) {
            // Non-negative numbers take this branch, so 2147483648 fails here while 2147483647 is
            // kept.
            if (A::get_unsigned(v) > static_cast<std::uint64_t>(hi)) return out_of_range(cx);
            out = static_cast<std::int32_t>(A::get_unsigned(v));
        } else if (A::is_signed(v)) {
            const std::int64_t x = A::get_signed(v);
            if (x < lo || x > hi) return out_of_range(cx);
            out = static_cast<std::int32_t>(x);
        } else {
            return cx.invalid_type(A::describe(v), "a number, a boolean or null");
        }
        return true;
    }
    // A boolean read earlier is written back as its integer, so true returns as 1.
    static nlohmann::ordered_json write(const std::optional<std::int32_t>& v) {
        return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
    }

private:
    static bool out_of_range(json::ReadContext& cx) {
        return cx.fail("out of range integral type conversion attempted");
    }
};

// The `nat` member: an array of rules or an object whose values are rules, in key order.
struct ListOrMapRule {
    template <class V>
    static bool read(const V& v, std::vector<NatRuleData>& out, json::ReadContext& cx) {
        using A = json::Access<V>;
        // An array goes to the generic vector reader.
        if (A::is_array(v)) return read_value(v, out, cx);
        if (!A::is_object(v)) return cx.fail("expected an array or an object");
        // Keys are ignored; each value is appended in the order for_each_member visits them, and
        // the first value that fails stops the read.
        out.clear();
        return A::for_each_member(v, [&](std::string_view, const V& value) {
            out.emplace_back();
            return read_value(value, out.back(), cx);
        });
    }
    // Always written as an array, so a nat object read in comes back out as a list.
    static nlohmann::ordered_json write(const std::vector<NatRuleData>& v) { return json::write_value(v); }
};

}  // namespace zelkor::pf

namespace zelkor::json {

template <>
struct RecordTraits<pf::PolicyRule> {
    using R = pf::PolicyRule;
    static constexpr std::string_view name = "PolicyRule";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    // action, direction, source and destination are required; absent optional keys leave
    // PolicyRule's defaults, such as stateful true and category local_gw.
    static constexpr std::tuple fields{
        field("name", &R::name),
        required("action", &R::action),
        required("direction", &R::direction),
        field("applied_to", &R::applied_to),
        required("source", &R::source),
        required("destination", &R::destination),
        field("service", &R::service),
        field("log", &R::log),
        field("stateful", &R::stateful),
        field("category", &R::category),
        field("disabled", &R::disabled),
        field("notes", &R::notes),
        field("tag", &R::tag),
        field("profiles", &R::profiles),
    };
};

template <>
struct RecordTraits<pf::PolicyData> {
    using R = pf::PolicyData;
    static constexpr std::string_view name = "PolicyData";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    // Only incarnation and default_policy are required; absent keys keep the defaults, so
    // default_log is true and tcp_strict false.
    static constexpr std::tuple fields{
        required("incarnation", &R::incarnation),
        required("default_policy", &R::default_policy),
        field("default_log", &R::default_log),
        field("tcp_strict", &R::tcp_strict),
        field("tables", &R::tables),
        field("services", &R::services),
        field("rules", &R::rules),
    };
};

template <>
struct RecordTraits<pf::NatRule> {
    using R = pf::NatRule;
    static constexpr std::string_view name = "NatRule";
    // NAT records skip unknown keys, unlike the policy records.
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Skip;
    static constexpr std::tuple fields{
        field("name", &R::name),
        required("action", &R::action),
        required("iface", &R::iface),
        required("from", &R::from),
        required("to", &R::to),
        field("translated", &R::translated),
        field("proto", &R::proto),
        field("dst_ports", &R::dst_ports),
        field("translated_ports", &R::translated_ports),
        field("firewall_match", &R::firewall_match),
    };
};

template <>
struct RecordTraits<pf::NatData> {
    using R = pf::NatData;
    static constexpr std::string_view name = "NatData";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Skip;
    static constexpr std::tuple fields{
        required("incarnation", &R::incarnation),
        field("rules", &R::rules),
    };
};

template <>
struct RecordTraits<pf::FloatingIpBinding> {
    using R = pf::FloatingIpBinding;
    static constexpr std::string_view name = "FloatingIpBinding";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr std::tuple fields{
        required("public_ip", &R::public_ip),
        required("private_ip", &R::private_ip),
        required("iface", &R::iface),
    };
};

template <>
struct RecordTraits<pf::FloatingIpData> {
    using R = pf::FloatingIpData;
    static constexpr std::string_view name = "FloatingIpData";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr std::tuple fields{
        required("incarnation", &R::incarnation),
        field("bindings", &R::bindings),
    };
};

template <>
struct RecordTraits<pf::FwRuleData> {
    using R = pf::FwRuleData;
    static constexpr std::string_view name = "FwRuleData";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Skip;
    // log goes through LenientLogRule, so booleans are stored as 1 or 0; scope falls back to user.
    static constexpr std::tuple fields{
        required("action", &R::action),
        required("direction", &R::direction),
        required("iface", &R::iface),
        required("from", &R::from),
        required("to", &R::to),
        field("proto", &R::proto),
        field("rule_dst_port", &R::rule_dst_port),
        field<pf::LenientLogRule>("log", &R::log),
        field("stateful", &R::stateful),
        field("scope", &R::scope),
    };
};

template <>
struct RecordTraits<pf::NatRuleData> {
    using R = pf::NatRuleData;
    static constexpr std::string_view name = "NatRuleData";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Skip;
    static constexpr std::tuple fields{
        required("action", &R::action),
        required("iface", &R::iface),
        required("from", &R::from),
        required("to", &R::to),
        required("nat_at", &R::nat_at),
        field("proto", &R::proto),
        field("dst_port", &R::dst_port),
        field("nat_port", &R::nat_port),
        field("scope", &R::scope),
    };
};

template <>
struct RecordTraits<pf::DeployData> {
    using R = pf::DeployData;
    static constexpr std::string_view name = "DeployData";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Skip;
    // nat goes through ListOrMapRule, and fw reads as a map keyed by the order number as text.
    static constexpr std::tuple fields{
        required("incarnation", &R::incarnation),
        field<pf::ListOrMapRule>("nat", &R::nat),
        field("fw", &R::fw),
    };
};

}  // namespace zelkor::json
