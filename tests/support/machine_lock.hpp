#pragma once
// What only one test on the machine can hold at a time: a device name in the machine's own network
// namespace ("lan0", "pflog0"), an address that must route to one device, a fixed local port (the
// WAF's nginx on 127.0.0.1:8080). Tests of other processes and of other runs of the suite (another
// clone on the same machine) wait for it: an exclusive flock on /run/lock/zelkor-NAME.lock, held
// as long as the object lives.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace zelkor::testing {

class MachineLock {
public:
    explicit MachineLock(const std::string& name) {
        fd_ = ::open(("/run/lock/zelkor-" + name + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ < 0) return;
        while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~MachineLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    MachineLock(const MachineLock&) = delete;
    MachineLock& operator=(const MachineLock&) = delete;

private:
    int fd_ = -1;
};

}  // namespace zelkor::testing
