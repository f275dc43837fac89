#pragma once
// Kernel settings through /sbin/sysctl and kernel modules through /sbin/kldload.

#include <cstdint>
#include <string>

#include "utils/error.hpp"

namespace zelkor::utils::freebsd {

inline constexpr const char* kSysctlPath = "/sbin/sysctl";
inline constexpr const char* kKldloadPath = "/sbin/kldload";

Status set_sysctl(const std::string& name, std::int32_t value);
Status load_kernel_module(const std::string& name);

}  // namespace zelkor::utils::freebsd
