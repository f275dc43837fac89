#include "support/build_paths.hpp"

#include <cstdlib>

namespace zelkor::testing::build {
namespace {
// The environment can name another build's daemon and drivers: the sanitizer build runs the
// regular build's test programs for the stand-in host against its own daemon and drivers.
const char* from_environment(const char* name, const char* built) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : built;
}
}  // namespace

const char* daemon_binary() { return from_environment("ZELKOR_TEST_DAEMON_BINARY", ZELKOR_BUILD_DAEMON_BINARY); }
const char* driver_dir() { return from_environment("ZELKOR_TEST_DRIVER_DIR", ZELKOR_BUILD_DRIVER_DIR); }
const char* host_dir() { return ZELKOR_BUILD_HOST_DIR; }
}  // namespace zelkor::testing::build
