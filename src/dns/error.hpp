#pragma once
// The error of the DNS forwarder's deploy and of its status query.

#include <string>
#include <utility>

namespace zelkor::dns {

struct DnsError {
    enum class Kind {
        DnsmasqNotAvailable,  // the program is missing, or for the status no dnsmasq runs
        Deploy,               // a deploy step failed
        Status,               // a counter query failed
    };
    Kind kind = Kind::Deploy;
    std::string text;  // empty for DnsmasqNotAvailable

    static DnsError dnsmasq_not_available() { return {Kind::DnsmasqNotAvailable, {}}; }
    static DnsError deploy(std::string text) { return {Kind::Deploy, std::move(text)}; }
    static DnsError status(std::string text) { return {Kind::Status, std::move(text)}; }
};

// "dnsmasq not available", or the carried text.
std::string display_dns_error(const DnsError& err);

}  // namespace zelkor::dns
