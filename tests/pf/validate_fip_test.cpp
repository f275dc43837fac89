/*
 * Checks the exact message text validate_floating_ips gives for lists of floating IP bindings,
 * with "<valid>" standing for no problems. Messages are labelled binding-N by position and joined
 * with "; ". Within one binding the interface is checked before public_ip and private_ip.
 * Duplicate and cross-binding clashes are reported on the later binding, against the earliest one
 * it clashes with.
 */
#include <gtest/gtest.h>

#include "pf/validate.hpp"

namespace zelkor::pf {
namespace {

// Every case uses the same leading 7 and differs only in its bindings.
FloatingIpData data(std::vector<FloatingIpBinding> bindings) { return FloatingIpData{7, std::move(bindings)}; }

// Interface names may be at most 15 bytes: "lagg0.100200300" is 15 and passes, while
// "lagg0.1002003004" is 16 and fails. Addresses must be bare IPv4: no prefix, no "any", no leading
// zero.
TEST(FloatingIpValidation, Cases) {
    const struct {
        std::vector<FloatingIpBinding> bindings;
        // Messages joined with "; ", in the order validate_floating_ips reports them.
        const char* messages;
    } cases[] = {
        {{}, "<valid>"},
        {{{"198.51.100.7", "10.0.0.7", "em0"}, {"198.51.100.8", "10.0.0.8", "vlan.10"}}, "<valid>"},
        {{{"203.0.113.5/32", "10.0.0.7", "em0"}}, "binding-0: public_ip '203.0.113.5/32' is not a bare IPv4 address"},
        {{{"any", "10.0.0.07", "em 0"}},
         "binding-0: invalid interface 'em 0'; binding-0: public_ip 'any' is not a bare IPv4 address; "
         "binding-0: private_ip '10.0.0.07' is not a bare IPv4 address"},
        {{{"198.51.100.7", "198.51.100.7", "em0"}}, "binding-0: public_ip equals private_ip '198.51.100.7'"},
        {{{"198.51.100.7", "10.0.0.7", "lagg0.100200300"}, {"198.51.100.8", "10.0.0.8", "lagg0.1002003004"}},
         "binding-1: iface 'lagg0.1002003004' too long (max 15 bytes)"},
        {{{"198.51.100.7", "10.0.0.1", "em0"}, {"198.51.100.7", "10.0.0.2", "em0"}},
         "binding-1: duplicate public_ip '198.51.100.7'"},
        {{{"198.51.100.1", "10.0.0.9", "em0"},
          {"198.51.100.2", "10.0.0.9", "em0"},
          {"198.51.100.3", "10.0.0.9", "em0"},
          {"10.0.0.9", "10.0.0.4", "em0"}},
         "binding-1: duplicate private_ip '10.0.0.9'; binding-2: duplicate private_ip '10.0.0.9'; "
         "binding-3: public_ip '10.0.0.9' is private_ip of binding-2"},
        {{{"198.51.100.1", "198.51.100.2", "em0"}, {"198.51.100.2", "198.51.100.3", "em0"}},
         "binding-1: public_ip '198.51.100.2' is private_ip of binding-0"},
        {{{"x", "10.0.0.1", "em0"}, {"x", "10.0.0.2", "em0"}},
         "binding-0: public_ip 'x' is not a bare IPv4 address; binding-1: public_ip 'x' is not a bare IPv4 address; "
         "binding-1: duplicate public_ip 'x'"},
    };
    // A list with no problems gives nullopt, which value_or turns into "<valid>".
    for (const auto& c : cases) EXPECT_EQ(validate_floating_ips(data(c.bindings)).value_or("<valid>"), c.messages);
}

}  // namespace
}  // namespace zelkor::pf
