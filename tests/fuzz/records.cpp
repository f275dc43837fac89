// Every record reader of the request road, on any JSON value: a reader gives a record or its
// error text, and never throws or crashes.

#include <cstddef>
#include <cstdint>

#include "amqp/records.hpp"
#include "amqp/rpc.hpp"
#include "dhcp/records.hpp"
#include "dns/records.hpp"
#include "fuzz_support.hpp"
#include "pf/records.hpp"
#include "routes/records.hpp"

using namespace zelkor;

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
    return 0;
}
