#pragma once
// The error of the load balancer's deploy: which kind of step failed, with its text or the pf
// error of the eviction. The control channel turns it into its reply.

#include <optional>
#include <string>

#include "pf/error.hpp"

namespace zelkor::lb {

struct LbError {
    enum class Kind { HaproxyNotAvailable, InvalidInput, Pf, Other };
    Kind kind = Kind::Other;
    std::string text;               // InvalidInput, Other
    std::optional<pf::PfError> pf;  // Pf
    // The deploy failed, but haproxy is left on its files: the previous ones could not be put
    // back. haproxy (and the anchor "lb") run this deploy's configuration, not the LKG's.
    bool left_running = false;

    static LbError haproxy_not_available() { return {Kind::HaproxyNotAvailable, {}, std::nullopt, false}; }
    // A configuration refused by the validator or by haproxy's check.
    static LbError invalid_input(std::string text) { return {Kind::InvalidInput, std::move(text), std::nullopt, false}; }
    static LbError from_pf_error(pf::PfError err) { return {Kind::Pf, {}, std::move(err), false}; }
    static LbError other(std::string text) { return {Kind::Other, std::move(text), std::nullopt, false}; }
};

// "haproxy not available", the pf error's text, or the carried text.
std::string display_lb_error(const LbError& err);

}  // namespace zelkor::lb
