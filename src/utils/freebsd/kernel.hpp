#pragma once
// Kernel settings through /sbin/sysctl and kernel modules through /sbin/kldload.

#include <chrono>
#include <cstdint>
#include <string>

#include "utils/command.hpp"
#include "utils/error.hpp"

namespace zelkor::utils::freebsd {

inline constexpr const char* kSysctlPath = "/sbin/sysctl";
inline constexpr const char* kKldloadPath = "/sbin/kldload";

// Runs sysctl name=value; "Failed to set sysctl {}={}: {}" on any failure.
Status set_sysctl(const std::string& name, std::int32_t value);
// A module that is already loaded counts as loaded.
Status load_kernel_module(const std::string& name);

// The same with the program named, so tests can stand in for the FreeBSD tools, and the command's
// time limit (shorter when it is one step of work with a deadline).
Status set_sysctl(const std::string& name, std::int32_t value, const std::string& sysctl_program,
                  std::chrono::nanoseconds timeout = kCommandTimeout);
Status load_kernel_module(const std::string& name, const std::string& kldload_program,
                          std::chrono::nanoseconds timeout = kCommandTimeout);

}  // namespace zelkor::utils::freebsd
