#pragma once
// The golden WAF sets: each folder under tests/waf/golden holds a set's deploy params
// (params.json) and the exact files a deploy of them writes.

#include <filesystem>

#include "../support/build_paths.hpp"

namespace zelkor::waf::fixtures {

inline const std::filesystem::path kGolden = std::filesystem::path(ZELKOR_HOST_DIR).parent_path() / "waf" / "golden";

}  // namespace zelkor::waf::fixtures
