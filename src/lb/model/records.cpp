/*
 * Reads the deploy request and writes the LKG form of LbData, and holds helpers that the validator
 * and the runtime share. One template reads both request forms. It warns about unknown top-level
 * keys and then has json::read_flattened_params read "incarnation" beside the LbData fields. The
 * wire_name overloads forward to json::wire_name. map_pool_profiles and find_pool_reference follow
 * the pools that the virtual servers name, by their pool field and by SELECT_POOL actions.
 */
#include "lb/model/records.hpp"

#include "json/write.hpp"
#include "lb/model/records_json.hpp"
#include "utils/log.hpp"
#include "utils/log_text.hpp"

namespace zelkor::lb {

namespace {

constexpr std::string_view kRecordsTarget = "zelkor_edge_daemon::lb::model";

// The key list is json::detail::field_names<LbData>, so a field added to LbData's JSON description
// is known here as well.
bool is_lb_data_key(std::string_view key) {
    for (auto name : json::detail::field_names<LbData>) {
        if (name == key) return true;
    }
    return false;
}

template <class V>
tl::expected<DeployLbParams, std::string> read_deploy_lb_params(const V& params) {
    using A = json::Access<V>;
    // A misspelt top-level list would otherwise deploy an empty load balancer without a word.
    if (A::is_object(params)) {
        // Unknown keys only produce a warning; returning true keeps the visit going over all
        // members. Any error in the params comes from read_flattened_params.
        A::for_each_member(params, [](std::string_view key, const V&) {
            if (key != "incarnation" && !is_lb_data_key(key)) {
                log::warn(kRecordsTarget, "Ignoring unknown key '{}' in deploy LB params", log::quoted(key));
            }
            return true;
        });
    }
    return json::read_flattened_params(params, "DeployLbParams", "incarnation", &DeployLbParams::incarnation,
                                       &DeployLbParams::data);
}

}  // namespace

tl::expected<DeployLbParams, std::string> deserialize_deploy_lb_params(const nlohmann::json& params) {
    return read_deploy_lb_params(params);
}

tl::expected<DeployLbParams, std::string> deserialize_deploy_lb_params(const json::TextValue& params) {
    return read_deploy_lb_params(params);
}

std::string serialize_lb_data(const LbData& data) { return json::write_pretty(json::write_value(data)); }

std::string_view wire_name(AdminState v) { return json::wire_name(v); }
std::string_view wire_name(MonitorType v) { return json::wire_name(v); }
std::string_view wire_name(ProfileType v) { return json::wire_name(v); }
std::string_view wire_name(XForwardedFor v) { return json::wire_name(v); }
std::string_view wire_name(SnatType v) { return json::wire_name(v); }
std::string_view wire_name(MatchStrategy v) { return json::wire_name(v); }
std::string_view wire_name(RulePhase v) { return json::wire_name(v); }
std::string_view wire_name(MatchType v) { return json::wire_name(v); }
std::string_view wire_name(MatchOp v) { return json::wire_name(v); }
std::string_view wire_name(ActionType v) { return json::wire_name(v); }
std::string_view wire_name(PoolAlgorithm v) { return json::wire_name(v); }
std::string_view wire_name(SslMode v) { return json::wire_name(v); }
std::string_view wire_name(TlsVersion v) { return json::wire_name(v); }
std::string_view wire_name(VerifyMode v) { return json::wire_name(v); }
std::string_view wire_name(SniMode v) { return json::wire_name(v); }
std::string_view wire_name(PersistenceType v) { return json::wire_name(v); }
std::string_view wire_name(CookieMode v) { return json::wire_name(v); }

ProfileUseMap map_pool_profiles(const LbData& data) {
    ProfileUseMap use;
    // Every known pool starts at 0, so mark skips ids that name no pool.
    for (const auto& pool : data.pools) use.emplace(pool.id, 0);
    const auto mark = [&](std::string_view pool_id, ProfileType type) {
        const auto it = use.find(pool_id);
        if (it == use.end()) return;
        // The profile's position plus one: FastTcp 1, Http 2, FastUdp 3. If a pool is seen first
        // from an Http server (2) and then from a FastTcp one (1), it becomes kProfileUseMixed
        // (4). It then stays 4, because no profile's value equals 4.
        const auto value = static_cast<std::uint8_t>(static_cast<int>(type) + 1);
        if (it->second == 0) it->second = value;
        else if (it->second != value) it->second = kProfileUseMixed;
    };
    for (const auto& vs : data.virtual_servers) {
        mark(vs.pool, vs.profile.type);
        for (const auto& rule : vs.rules) {
            for (const auto& action : rule.action) {
                // A rule's SELECT_POOL counts with the profile of the virtual server it belongs
                // to; an action without a pool is skipped.
                if (action.type == ActionType::SelectPool && action.pool) mark(*action.pool, vs.profile.type);
            }
        }
    }
    return use;
}

// For example, "web-1.a" becomes "lb_udp_web_1_a".
std::string udp_table_name(std::string_view pool_id) {
    std::string out = "lb_udp_";
    out.reserve(out.size() + pool_id.size());
    for (char c : pool_id) out.push_back(c == '-' || c == '.' || c == ':' ? '_' : c);
    return out;
}

// Checks the direct pool first, then the actions of every rule, whatever its phase.
bool find_pool_reference(const VirtualServer& vs, std::string_view pool_id) {
    if (vs.pool == pool_id) return true;
    for (const auto& rule : vs.rules) {
        for (const auto& action : rule.action) {
            if (action.type == ActionType::SelectPool && action.pool && *action.pool == pool_id) return true;
        }
    }
    return false;
}

}  // namespace zelkor::lb
