// Every request value the pf validators quote goes through the one rule of error texts: a
// private key never shows, a long value is cut with a marker.

#include <functional>

#include <gtest/gtest.h>

#include "../support/secret_forms.hpp"
#include "pf/legacy.hpp"
#include "pf/validate.hpp"
#include "policy_builders.hpp"

namespace zelkor::pf {
namespace {

using fixtures::policy_rule;
using zelkor::testing::kSecretKey;
using zelkor::testing::kSecretKeyMark;

// The message of each validator for one field holding `value`.
using FieldMessage = std::function<std::optional<std::string>(const std::string& value)>;

// Starts from a policy holding one shared_pre rule from the fixture, so changes at rule level have
// a rule at index 0 to edit. Validation runs in Deploy mode, and its optional message is returned
// as it is.
std::optional<std::string> policy_with(const std::function<void(PolicyData&)>& change) {
    PolicyData p;
    p.rules = {policy_rule(Category::SharedPre)};
    change(p);
    return validate_policy(p, PolicyValidationMode::Deploy);
}

// Every field a NAT rule needs is filled before `change` runs, so each case edits one field of an
// otherwise filled rule, and validate_nat_rules sees a one-rule list.
std::optional<std::string> nat_with(const std::function<void(NatRule&)>& change) {
    NatRule r;
    r.iface = "em0";
    r.from = "10.0.0.0/24";
    r.to = "any";
    r.translated = "198.51.100.7";
    change(r);
    return validate_nat_rules({r});
}

// The legacy path wraps one rule with the NAT action in DeployData and runs validate_legacy_rules
// over the whole deploy.
std::optional<std::string> legacy_nat_with(const std::function<void(NatRuleData&)>& change) {
    DeployData d;
    NatRuleData r;
    r.action = "NAT";
    r.iface = "em0";
    r.from = "any";
    r.to = "any";
    r.nat_at = "198.51.100.7";
    change(r);
    d.nat = {r};
    return validate_legacy_rules(d);
}

// Each entry pairs a field name, shown by SCOPED_TRACE on failure, with a lambda that plants the
// value into that one field and returns the validator's message.
TEST(PfMessageQuoting, KeysAreWithheldAndLongValuesCut) {
    const struct {
        const char* field;
        FieldMessage message;
    } fields[] = {
        {"table entry", [](auto& v) { return policy_with([&](auto& p) { p.tables = {{"web", {v}}}; }); }},
        {"table name", [](auto& v) { return policy_with([&](auto& p) { p.tables = {{v, {}}}; }); }},
        {"rule address", [](auto& v) { return policy_with([&](auto& p) { p.rules[0].source = v; }); }},
        {"rule name", [](auto& v) { return policy_with([&](auto& p) { p.rules[0].name = v; }); }},
        {"rule action", [](auto& v) { return policy_with([&](auto& p) { p.rules[0].action = v; }); }},
        {"service port", [](auto& v) {
             return policy_with([&](auto& p) { p.rules[0].service = fixtures::inline_service(fixtures::service("tcp", {v})); });
         }},
        {"public_ip", [](auto& v) { return validate_floating_ips(FloatingIpData{1, {{v, "10.0.0.7", "em0"}}}); }},
        {"private_ip", [](auto& v) { return validate_floating_ips(FloatingIpData{1, {{"198.51.100.7", v, "em0"}}}); }},
        {"NAT translated", [](auto& v) { return nat_with([&](auto& r) { r.translated = v; }); }},
        {"NAT rule name", [](auto& v) { return nat_with([&](auto& r) { r.name = v; r.from = "x"; }); }},
        {"NAT dst_ports", [](auto& v) {
             return nat_with([&](auto& r) { r.action = NatAction::Dnat; r.proto = "tcp"; r.dst_ports = v; });
         }},
        {"legacy nat_at", [](auto& v) { return legacy_nat_with([&](auto& r) { r.nat_at = v; }); }},
    };
    // One thousand bytes, well past the quoting limit, so the cut and the marker's count can both
    // be checked.
    const std::string long_value(1000, 'x');
    for (const auto& f : fields) {
        SCOPED_TRACE(f.field);
        // Every field must refuse the key form and quote it with the withheld marker in place of
        // its text.
        const auto key = f.message(kSecretKey);
        ASSERT_TRUE(key.has_value());
        EXPECT_EQ(key->find(kSecretKeyMark), std::string::npos) << *key;
        EXPECT_NE(key->find("[private key withheld]"), std::string::npos) << *key;

        const auto cut = f.message(long_value);
        ASSERT_TRUE(cut.has_value());
        // No run of 129 x may survive, so at most 128 bytes of the value are quoted.
        EXPECT_EQ(cut->find(std::string(129, 'x')), std::string::npos) << *cut;
        // The cut keeps exactly 128 bytes and the marker counts the rest: 1000 - 128 = 872.
        EXPECT_NE(cut->find(std::string(128, 'x') + "...[872 more bytes]"), std::string::npos) << *cut;
    }
}

}  // namespace
}  // namespace zelkor::pf
