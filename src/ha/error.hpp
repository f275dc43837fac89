#pragma once
// The error of the HA operations: which kind of host step failed, and its text.

#include <string>

namespace zelkor::ha {

struct HaError {
    enum class Kind { KernelModules, Ifconfig, Pfctl, Sysctl, Lkg, OutOfTime };
    Kind kind = Kind::Lkg;
    std::string text;

    static HaError kernel_modules(std::string text) { return {Kind::KernelModules, std::move(text)}; }
    static HaError ifconfig(std::string text) { return {Kind::Ifconfig, std::move(text)}; }
    static HaError pfctl(std::string text) { return {Kind::Pfctl, std::move(text)}; }
    static HaError sysctl(std::string text) { return {Kind::Sysctl, std::move(text)}; }
    static HaError lkg(std::string text) { return {Kind::Lkg, std::move(text)}; }
    // An apply whose deadline came before its next step.
    static HaError out_of_time(std::string text) { return {Kind::OutOfTime, std::move(text)}; }

    friend bool operator==(const HaError&, const HaError&) = default;
};

// "HA kernel modules are not available: {}" for KernelModules, the carried text for the others.
std::string display_ha_error(const HaError& err);

}  // namespace zelkor::ha
