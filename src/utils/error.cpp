#include "utils/error.hpp"

#include <cstring>

#include <fmt/format.h>

namespace zelkor {

Error Error::context(std::string outer) const {
    Error wrapped(std::move(outer));
    wrapped.causes.reserve(causes.size() + 1);
    wrapped.causes.push_back(message);
    wrapped.causes.insert(wrapped.causes.end(), causes.begin(), causes.end());
    return wrapped;
}

std::string format_error_report(const Error& err) {
    std::string out = "Error: " + err.message;
    if (err.causes.size() == 1) {
        out += "\n\nCaused by:\n    " + err.causes.front();
    } else if (err.causes.size() > 1) {
        out += "\n\nCaused by:";
        for (std::size_t i = 0; i < err.causes.size(); ++i) {
            out += fmt::format("\n{:>5}: {}", i, err.causes[i]);
        }
    }
    out += '\n';
    return out;
}

std::string errno_text(int e) {
    char buf[256] = "";
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
    // glibc's own form, which returns the text (not always in buf).
    const char* text = strerror_r(e, buf, sizeof buf);
#else
    // The POSIX form (FreeBSD): the text goes into buf, an unknown number still gets one.
    const char* text = strerror_r(e, buf, sizeof buf) == 0 || buf[0] != '\0' ? buf : "Unknown error";
#endif
    return fmt::format("{} (os error {})", text, e);
}

}  // namespace zelkor
