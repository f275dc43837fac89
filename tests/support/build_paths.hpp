#pragma once
// Where the build put the daemon and the test programs, and where the stand-in host's files are.
// The paths are compiled into one small object of their own (tests/build_paths.cpp), so that the
// test sources compile the same in every clone and their objects come from the compiler cache.
// ZELKOR_TEST_DAEMON_BINARY and ZELKOR_TEST_DRIVER_DIR in the environment name another build's.

namespace zelkor::testing::build {
const char* daemon_binary();
const char* host_dir();
const char* driver_dir();
}  // namespace zelkor::testing::build

#define ZELKOR_DAEMON_BINARY (::zelkor::testing::build::daemon_binary())
#define ZELKOR_HOST_DIR (::zelkor::testing::build::host_dir())
#define ZELKOR_DRIVER_DIR (::zelkor::testing::build::driver_dir())
