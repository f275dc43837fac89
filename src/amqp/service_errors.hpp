#pragma once
// The errors of the components the daemon runs (the DNS forwarder, the DHCP server, the load
// balancer) as the control channel's errors, with the component's own text.

#include <string>

#include "amqp/rpc.hpp"
#include "dhcp/error.hpp"
#include "dns/error.hpp"
#include "lb/error.hpp"

namespace zelkor::amqp {

// How a failed step of a component is answered: a missing program with the component's own code
// (-100 dnsmasq, -101 dhcpd, -103 haproxy), a refused configuration as InvalidParams, a failed
// query as Internal, any other step as a general error (Other); all but the first are -1.
enum class StepAnswer { NotAvailable, InvalidParams, Internal, Other };
RpcError component_rpc_error(StepAnswer answer, RpcError not_available, std::string text);

// DnsmasqNotAvailable, Internal for a failed counter query, Other for a failed deploy step.
RpcError dns_error_to_rpc_error(dns::DnsError err);
// DhcpdNotAvailable, Internal for an unreadable lease file, Other for a failed deploy step.
RpcError dhcp_error_to_rpc_error(dhcp::DhcpError err);
// HaproxyNotAvailable, InvalidParams for a refused configuration, Pf for the eviction's pf error,
// Other for any other step.
RpcError lb_error_to_rpc_error(lb::LbError err);

}  // namespace zelkor::amqp
