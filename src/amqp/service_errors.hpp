#pragma once
// The errors of the DNS forwarder and the DHCP server as the control channel's errors: a missing
// program keeps its own code, a failed deploy step is a general error, a failed query an internal
// one; the text is the service's own.

#include "amqp/rpc.hpp"
#include "dhcp/error.hpp"
#include "dns/error.hpp"

namespace zelkor::amqp {

RpcError dns_error_to_rpc_error(dns::DnsError err);
RpcError dhcp_error_to_rpc_error(dhcp::DhcpError err);

}  // namespace zelkor::amqp
