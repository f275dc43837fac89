#include "ha/error.hpp"

#include <gtest/gtest.h>

namespace zelkor::ha {
namespace {

TEST(HaError, DisplayTexts) {
    struct Case {
        HaError err;
        const char* text;
    };
    const Case cases[] = {
        {HaError::kernel_modules("Failed to load kernel module carp"),
         "HA kernel modules are not available: Failed to load kernel module carp"},
        {HaError::ifconfig("ifconfig em0 vhid 1 pass ***: failed (code 1): bad"),
         "ifconfig em0 vhid 1 pass ***: failed (code 1): bad"},
        {HaError::pfctl("pfctl -si: no 'current entries' counter in output"),
         "pfctl -si: no 'current entries' counter in output"},
        {HaError::sysctl("Unexpected net.inet.carp.demotion value: "), "Unexpected net.inet.carp.demotion value: "},
        {HaError::lkg("Failed to parse /var/zelkor/last-known-good-ha.json: x"),
         "Failed to parse /var/zelkor/last-known-good-ha.json: x"},
    };
    for (const auto& c : cases) EXPECT_EQ(display_ha_error(c.err), c.text);
    EXPECT_EQ(HaError::sysctl("x").kind, HaError::Kind::Sysctl);
}

}  // namespace
}  // namespace zelkor::ha
