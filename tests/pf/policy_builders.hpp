/*
 * Each builder sets only the fields its arguments cover, and policy_rule also fixes source and
 * destination to 'any'. Every other field keeps its default, so a test adds just what its case
 * needs.
 */
#pragma once
// Small builders of policy records for the pf tests.

#include <string>
#include <utility>
#include <vector>

#include "pf/records.hpp"

namespace zelkor::pf::fixtures {

inline PolicyRule policy_rule(Category category, std::string action = "pass", std::string direction = "in") {
    PolicyRule r;
    r.action = std::move(action);
    r.direction = std::move(direction);
    r.source = "any";
    r.destination = "any";
    r.category = category;
    return r;
}

inline ServiceDef service(std::string proto, std::vector<std::string> dst_ports = {}) {
    ServiceDef s;
    s.proto = std::move(proto);
    s.dst_ports = std::move(dst_ports);
    return s;
}

// A named reference is resolved against the policy's services map when the rule is rendered.
inline ServiceRef inline_service(ServiceDef def) { return ServiceRef{std::move(def)}; }
inline ServiceRef named_service(std::string name) { return ServiceRef{std::move(name)}; }

}  // namespace zelkor::pf::fixtures
