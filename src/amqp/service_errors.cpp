/*
 * Maps each component's error kind to a StepAnswer and sends it through component_rpc_error, which
 * returns the component's own not-available error unchanged and wraps the text in every other
 * case.
 */
#include "amqp/service_errors.hpp"

namespace zelkor::amqp {

RpcError component_rpc_error(StepAnswer answer, RpcError not_available, std::string text) {
    switch (answer) {
        case StepAnswer::NotAvailable: return not_available;
        case StepAnswer::InvalidParams: return RpcError::invalid_params(std::move(text));
        case StepAnswer::Internal: return RpcError::internal(std::move(text));
        // Other leaves the switch, and so would any value outside the enum, giving the general
        // error built from the text.
        case StepAnswer::Other: break;
    }
    return RpcError::from_error(Error(std::move(text)));
}

RpcError dns_error_to_rpc_error(dns::DnsError err) {
    using Kind = dns::DnsError::Kind;
    // A Status error becomes Internal with its text; every kind but the two named becomes Other.
    const StepAnswer answer = err.kind == Kind::DnsmasqNotAvailable ? StepAnswer::NotAvailable
                              : err.kind == Kind::Status            ? StepAnswer::Internal
                                                                    : StepAnswer::Other;
    return component_rpc_error(answer, RpcError::dnsmasq_not_available(), std::move(err.text));
}

RpcError dhcp_error_to_rpc_error(dhcp::DhcpError err) {
    using Kind = dhcp::DhcpError::Kind;
    // A LeaseFile error becomes Internal; every kind but the two named becomes Other.
    const StepAnswer answer = err.kind == Kind::DhcpdNotAvailable ? StepAnswer::NotAvailable
                              : err.kind == Kind::LeaseFile       ? StepAnswer::Internal
                                                                  : StepAnswer::Other;
    return component_rpc_error(answer, RpcError::dhcpd_not_available(), std::move(err.text));
}

RpcError lb_error_to_rpc_error(lb::LbError err) {
    using Kind = lb::LbError::Kind;
    // A Pf error without its pf payload falls through and becomes Other with its text.
    if (err.kind == Kind::Pf && err.pf) return RpcError::from_pf_error(std::move(*err.pf));
    const StepAnswer answer = err.kind == Kind::HaproxyNotAvailable ? StepAnswer::NotAvailable
                              : err.kind == Kind::InvalidInput      ? StepAnswer::InvalidParams
                                                                    : StepAnswer::Other;
    return component_rpc_error(answer, RpcError::haproxy_not_available(), std::move(err.text));
}

}  // namespace zelkor::amqp
