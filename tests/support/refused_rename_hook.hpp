#pragma once
// The `rename` of a test program that uses RefusedRenames (refused_rename.hpp). It defines the
// function: include it from one source file of each such program only.

#include <dlfcn.h>

#include <cerrno>
#include <string_view>

#include "refused_rename.hpp"

#if defined(__GLIBC__)
#define ZELKOR_LIBC_NOEXCEPT noexcept
#else
#define ZELKOR_LIBC_NOEXCEPT
#endif

extern "C" int rename(const char* from, const char* to) ZELKOR_LIBC_NOEXCEPT {
    {
        namespace d = zelkor::testing::refused_rename_detail;
        const std::lock_guard lock(d::guard);
        if (d::sources.contains(std::string_view(from))) {
            errno = EIO;
            return -1;
        }
    }
    using Rename = int (*)(const char*, const char*);
    static const auto next = reinterpret_cast<Rename>(::dlsym(RTLD_NEXT, "rename"));
    return next(from, to);
}
