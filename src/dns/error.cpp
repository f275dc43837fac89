/*
 * Turns a DnsError into display text; only DnsmasqNotAvailable has fixed wording.
 */
#include "dns/error.hpp"

namespace zelkor::dns {

std::string display_dns_error(const DnsError& err) {
    if (err.kind == DnsError::Kind::DnsmasqNotAvailable) return "dnsmasq not available";
    return err.text;
}

}  // namespace zelkor::dns
