/*
 * Gives an HaError its display text; only a kernel-module failure gets a prefix before its own
 * text.
 */
#include "ha/error.hpp"

#include <fmt/format.h>

namespace zelkor::ha {

std::string display_ha_error(const HaError& e) {
    if (e.kind == HaError::Kind::KernelModules) return fmt::format("HA kernel modules are not available: {}", e.text);
    return e.text;
}

}  // namespace zelkor::ha
