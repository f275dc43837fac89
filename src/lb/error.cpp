/*
 * Renders a load-balancer error as text: a fixed phrase for missing haproxy, the pf error's own
 * text if held, else the carried text.
 */
#include "lb/error.hpp"

namespace zelkor::lb {

std::string display_lb_error(const LbError& err) {
    switch (err.kind) {
        case LbError::Kind::HaproxyNotAvailable: return "haproxy not available";
        case LbError::Kind::Pf: return err.pf ? pf::display_pf_error(*err.pf) : err.text;
        case LbError::Kind::InvalidInput:
        case LbError::Kind::Other: break;
    }
    return err.text;
}

}  // namespace zelkor::lb
