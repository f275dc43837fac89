/* Loaded into Debian's haproxy by haproxy-shim on the stand-in host: haproxy opens each
 * configuration file by the path its command line names, and reads the copy the shim made of it
 * (COPIES followed by that path) when there is one. So the master's command line names the
 * daemon's own file, as on the gateway, while haproxy reads a text its 2.6 understands. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <unistd.h>

static const char copies[] = "/run/zelkor-haproxy";

typedef FILE* (*fopen_fn)(const char*, const char*);

static FILE* open_copy(const char* name, const char* path, const char* mode) {
    const fopen_fn real = (fopen_fn)dlsym(RTLD_NEXT, name);
    char copy[4096];
    if (path != NULL && path[0] == '/' && mode != NULL && mode[0] == 'r') {
        const int n = snprintf(copy, sizeof copy, "%s%s", copies, path);
        if (n > 0 && (size_t)n < sizeof copy && access(copy, R_OK) == 0) return real(copy, mode);
    }
    return real(path, mode);
}

FILE* fopen(const char* path, const char* mode) { return open_copy("fopen", path, mode); }
FILE* fopen64(const char* path, const char* mode) { return open_copy("fopen64", path, mode); }
