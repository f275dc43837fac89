#pragma once
// A child running a bash script in a process group of its own, killed whole when the test ends.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace zelkor::testing {

class ProcessGroup {
public:
    explicit ProcessGroup(const std::string& script) {
        posix_spawnattr_t attr;
        ::posix_spawnattr_init(&attr);
        ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        ::posix_spawnattr_setpgroup(&attr, 0);
        const char* argv[] = {"/bin/bash", "-c", script.c_str(), nullptr};
        if (::posix_spawn(&pid_, "/bin/bash", nullptr, &attr, const_cast<char* const*>(argv), environ) != 0) pid_ = -1;
        ::posix_spawnattr_destroy(&attr);
    }
    ~ProcessGroup() {
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    ProcessGroup(const ProcessGroup&) = delete;
    ProcessGroup& operator=(const ProcessGroup&) = delete;
    pid_t pid() const { return pid_; }

    // Whether the child still runs: one that ended (a signal it was sent) is reaped here.
    bool running() {
        if (pid_ <= 0) return false;
        if (::waitpid(pid_, nullptr, WNOHANG) == 0) return true;
        pid_ = -1;
        return false;
    }

private:
    pid_t pid_ = -1;
};

}  // namespace zelkor::testing
