#pragma once
// Staging files left behind by a daemon that died while it wrote a configuration.

#include <string>

namespace zelkor::service {

// Where the daemon keeps its LKG files and the configurations of the services it runs.
inline constexpr const char* kStateDir = "/var/zelkor";

// Removes, under `dir` and its subdirectories, the regular files that only a write in progress
// has: candidates ("*.next") and atomic-write temporaries ("*.tmp"). Symbolic links are neither
// followed nor removed. Each removal is logged; a file that cannot be removed is logged and kept.
// Meant for start-up, before any restore reads or stages a file there.
void sweep_staging_files(const std::string& dir);

}  // namespace zelkor::service
