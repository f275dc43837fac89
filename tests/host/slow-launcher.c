/* Preloaded by haproxy-shim and the nginx wrapper into a start of haproxy or nginx on the stand-in
 * host while the fault switch /run/zelkor-launcher-outlives-look exists (see README.md): the
 * start command returns at once, and the launcher that goes on in its place outlives the caller's
 * first look at the process table.
 *
 * The command's process hands over to a launcher of its own and exits 0, as a start that has
 * daemonised does: the launcher makes a session of its own (the caller ends what is left of the
 * command's process group once the command has exited), then its standard streams go to
 * /dev/null, so that the caller's pipes close. The program then runs unchanged, except that once the launcher has forked its master,
 * both wait: the launcher before it goes on to its exit, the master once it has made a session of
 * its own (so the process table shows a launcher and a master apart from it). They wait until the
 * marker /run/zelkor-launcher-held, made at the start, is gone: the stand-in ps removes it once it
 * has listed every process (ps -A). Until then the pid file is not written yet. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

static const char held[] = "/run/zelkor-launcher-held";

enum role { kNone, kLauncher, kMaster };
static enum role role = kNone;

static pid_t real_fork(void) {
    pid_t (*next)(void) = (pid_t(*)(void))dlsym(RTLD_NEXT, "fork");
    return next();
}

static void wait_for_a_look(void) {
    const struct timespec pause = {0, 5 * 1000 * 1000};
    while (access(held, F_OK) == 0) nanosleep(&pause, NULL);
}

__attribute__((constructor)) static void hand_over(void) {
    if (getenv("ZELKOR_LAUNCHER_OUTLIVES_LOOK") == NULL) return;
    unsetenv("ZELKOR_LAUNCHER_OUTLIVES_LOOK");
    const int marker = open(held, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (marker >= 0) close(marker);
    const pid_t launcher = real_fork();
    if (launcher != 0) _exit(launcher > 0 ? 0 : 1);
    /* Before the caller's pipes close: from then on the caller may end the command's group. */
    setsid();
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        close(null);
    }
    role = kLauncher;
}

pid_t fork(void) {
    const pid_t pid = real_fork();
    if (role != kLauncher) return pid;
    if (pid == 0) {
        role = kMaster;
        return 0;
    }
    role = kNone;
    if (pid > 0) wait_for_a_look();
    return pid;
}

pid_t setsid(void) {
    pid_t (*next)(void) = (pid_t(*)(void))dlsym(RTLD_NEXT, "setsid");
    const pid_t sid = next();
    if (role == kMaster) {
        role = kNone;
        wait_for_a_look();
    }
    return sid;
}
