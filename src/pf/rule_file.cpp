#include "pf/rule_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace zelkor::pf {

Status write_rule_file(const std::string& path, std::string_view text) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(errno_text(errno));

    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail(errno_text(errno));

    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            ::close(fd);
            return fail(errno_text(e));
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) return fail(errno_text(errno));
    return {};
}

}  // namespace zelkor::pf
