#include "amqp/service_errors.hpp"

namespace zelkor::amqp {

RpcError dns_error_to_rpc_error(dns::DnsError err) {
    switch (err.kind) {
        case dns::DnsError::Kind::DnsmasqNotAvailable: return RpcError::dnsmasq_not_available();
        case dns::DnsError::Kind::Status: return RpcError::internal(std::move(err.text));
        case dns::DnsError::Kind::Deploy: break;
    }
    return RpcError::from_error(Error(std::move(err.text)));
}

RpcError dhcp_error_to_rpc_error(dhcp::DhcpError err) {
    switch (err.kind) {
        case dhcp::DhcpError::Kind::DhcpdNotAvailable: return RpcError::dhcpd_not_available();
        case dhcp::DhcpError::Kind::LeaseFile: return RpcError::internal(std::move(err.text));
        case dhcp::DhcpError::Kind::Deploy: break;
    }
    return RpcError::from_error(Error(std::move(err.text)));
}

}  // namespace zelkor::amqp
