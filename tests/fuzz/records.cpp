// Every record reader of the request road, on any JSON value: a reader gives a record or its
// error text, and never throws or crashes; reading the text in place gives what reading the
// parsed value gives.

#include <cstddef>
#include <cstdint>

#include "amqp/records.hpp"
#include "amqp/rpc.hpp"
#include "dhcp/records.hpp"
#include "dns/records.hpp"
#include "fuzz_support.hpp"
#include "ha/records.hpp"
#include "lb/model/records.hpp"
#include "pf/records.hpp"
#include "routes/records.hpp"
#include "waf/records.hpp"

using namespace zelkor;

namespace {

template <class Read>
void same_in_place(std::string_view text, const nlohmann::json& value, Read read) {
    const auto from_value = read(value);
    const auto in_place = read(json::TextValue(text));
    const bool same = from_value.has_value() == in_place.has_value() &&
                      (from_value ? *from_value == *in_place : from_value.error() == in_place.error());
    if (!same) fuzz::fail_invariant("a reading in place differs from the parsed value's", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto value = fuzz::parse_input(data, size);
    if (!value) return 0;
    (void)amqp::JsonRpcRequest::from_json(*value);
    (void)amqp::EdgeBootstrapParams::from_json(*value);
    (void)amqp::BootstrapData::from_json(*value);
    (void)pf::DeployData::from_json(*value);
    (void)amqp::TransitConfig::from_json(*value);
    (void)pf::deserialize_policy_data(*value);
    (void)pf::deserialize_nat_data(*value);
    (void)pf::deserialize_nat_rules(*value);
    (void)pf::deserialize_floating_ip_data(*value);
    (void)pf::deserialize_fw_rule_map(*value);
    (void)pf::list_or_map(*value);
    (void)pf::deserialize_nat_rule_data_list(*value);
    (void)dns::DnsData::from_json(*value);
    (void)dns::DeployDnsParams::from_json(*value);
    (void)dhcp::DhcpData::from_json(*value);
    (void)dhcp::DeployDhcpParams::from_json(*value);
    (void)routes::StaticRoute::list_from_json(*value);
    (void)routes::DeployRoutesParams::from_json(*value);

    const std::string_view text = fuzz::as_text(data, size);
    same_in_place(text, *value, [](const auto& v) { return pf::DeployData::from_json(v); });
    same_in_place(text, *value, [](const auto& v) { return pf::deserialize_policy_data(v); });
    same_in_place(text, *value, [](const auto& v) { return pf::deserialize_nat_data(v); });
    same_in_place(text, *value, [](const auto& v) { return pf::deserialize_floating_ip_data(v); });
    same_in_place(text, *value, [](const auto& v) { return dns::DeployDnsParams::from_json(v); });
    same_in_place(text, *value, [](const auto& v) { return dhcp::DeployDhcpParams::from_json(v); });
    same_in_place(text, *value, [](const auto& v) { return routes::DeployRoutesParams::from_json(v); });
    same_in_place(text, *value, [](const auto& v) { return lb::deserialize_deploy_lb_params(v); });
    same_in_place(text, *value, [](const auto& v) { return waf::DeployWafParams::from_json(v); });
    same_in_place(text, *value, [](const auto& v) { return amqp::EdgeBootstrapParams::from_json(v); });
    same_in_place(text, *value, [](const auto& v) { return amqp::BootstrapData::from_json(v); });
    same_in_place(text, *value, [](const auto& v) {
        return ha::DeployHaParams::from_json(v).map(
            [](auto p) { return std::pair(p.incarnation, std::move(p.config)); });
    });
    return 0;
}
