#include "support/build_paths.hpp"

namespace zelkor::testing::build {
const char daemon_binary[] = ZELKOR_BUILD_DAEMON_BINARY;
const char host_dir[] = ZELKOR_BUILD_HOST_DIR;
const char driver_dir[] = ZELKOR_BUILD_DRIVER_DIR;
}  // namespace zelkor::testing::build
