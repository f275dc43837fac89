#pragma once
// Log targets of the packet filter modules.

#include <string_view>

namespace zelkor::pf {

inline constexpr std::string_view kLogPf = "zelkor_edge_daemon::pf";
inline constexpr std::string_view kLogManager = "zelkor_edge_daemon::pf::manager";
inline constexpr std::string_view kLogRules = "zelkor_edge_daemon::pf::rules";
inline constexpr std::string_view kLogApply = "zelkor_edge_daemon::pf::apply";

}  // namespace zelkor::pf
