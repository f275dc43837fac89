/* The stand-in programs as the daemon runs them (/sbin/pfctl, /usr/bin/netstat, ...): each is a link
 * to this client, which hands its argument vector, working directory and standard streams to the
 * stand-in server of its host (standin.py --serve, started by tests/host/enter) and exits with the
 * code the server sends back. A Python start per call cost more than the calls themselves.
 *
 * Without a server (one that entered the host after its server had ended), the client runs
 * standin.py itself, as the stand-ins did before.
 *
 * Request: one stream message, its length first (4 bytes, host order), then NUL-terminated fields:
 * the working directory, $ZELKOR_HOST_STATE (empty when unset), the program name and its
 * arguments; standard input, output and error travel with it as SCM_RIGHTS. Reply: the exit code
 * (4 bytes); a server that ends without one gives 255. A call told to "leave" has one more field
 * in the reply, a NUL-terminated path: the client then leaves a child in its place that holds its
 * standard output and error (see leave_holder) and appends the child's id to that file. */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#define SOCKET_PATH "/run/zelkor-host/standin.sock"
#define STANDIN_PATH "/run/zelkor-host/standin.py"

static int fail(const char* what) {
    fprintf(stderr, "standin-client: %s: %s\n", what, strerror(errno));
    return 125;
}

/* How long a child left holding the caller's streams lives unless it is ended. */
#define LEFT_HOLDING_SECONDS 600

/* A program that exits leaving a child of its own, in its process group, that holds the standard
 * output and error it was given; the child's id goes to the end of `log` before the exit. */
static void leave_holder(const char* log) {
    const pid_t child = fork();
    if (child == 0) {
        const struct timespec rest = {LEFT_HOLDING_SECONDS, 0};
        nanosleep(&rest, NULL);
        _exit(0);
    }
    if (child < 0) {
        fail("fork");
        return;
    }
    const int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        fail(log);
        return;
    }
    dprintf(fd, "%d\n", (int)child);
    close(fd);
}

static const char* base_name(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

static int run_directly(int argc, char** argv, const char* program) {
    char** args = calloc((size_t)argc + 3, sizeof(char*));
    if (!args) return fail("memory");
    args[0] = "python3";
    args[1] = STANDIN_PATH;
    args[2] = (char*)program;
    for (int i = 1; i < argc; ++i) args[i + 2] = argv[i];
    execv("/usr/bin/python3", args);
    return fail("/usr/bin/python3");
}

static int append(char** buf, size_t* len, size_t* cap, const char* text) {
    const size_t n = strlen(text) + 1;
    if (*len + n > *cap) {
        size_t grown = *cap * 2;
        while (grown < *len + n) grown *= 2;
        char* p = realloc(*buf, grown);
        if (!p) return -1;
        *buf = p;
        *cap = grown;
    }
    memcpy(*buf + *len, text, n);
    *len += n;
    return 0;
}

int main(int argc, char** argv) {
    const char* program = base_name(argv[0]);
    /* Closed standard streams cannot be passed on: they become /dev/null, as for any program. */
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) < 0 && open("/dev/null", O_RDWR) != fd) return fail("/dev/null");
    }

    const int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return fail("socket");
    struct sockaddr_un addr = {.sun_family = AF_UNIX};
    strncpy(addr.sun_path, SOCKET_PATH, sizeof(addr.sun_path) - 1);
    if (connect(sock, (struct sockaddr*)&addr, sizeof(addr)) != 0) {
        if (errno == ENOENT || errno == ECONNREFUSED) {
            close(sock);
            return run_directly(argc, argv, program);
        }
        return fail("connect " SOCKET_PATH);
    }

    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof(cwd))) strcpy(cwd, "/");
    const char* state = getenv("ZELKOR_HOST_STATE");
    size_t len = 4, cap = 4096; /* the length goes first */
    char* body = malloc(cap);
    if (!body) return fail("memory");
    if (append(&body, &len, &cap, cwd) != 0 || append(&body, &len, &cap, state ? state : "") != 0 ||
        append(&body, &len, &cap, program) != 0) {
        return fail("memory");
    }
    for (int i = 1; i < argc; ++i) {
        if (append(&body, &len, &cap, argv[i]) != 0) return fail("memory");
    }
    const uint32_t body_len = (uint32_t)(len - 4);
    memcpy(body, &body_len, 4);

    const int fds[3] = {0, 1, 2};
    char control[CMSG_SPACE(sizeof(fds))];
    memset(control, 0, sizeof(control));
    struct iovec iov = {.iov_base = body, .iov_len = len};
    struct msghdr msg = {.msg_iov = &iov, .msg_iovlen = 1, .msg_control = control,
                         .msg_controllen = sizeof(control)};
    struct cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof(fds));
    memcpy(CMSG_DATA(cmsg), fds, sizeof(fds));
    /* The descriptors go with the first part; the rest of a long request follows. */
    size_t sent = 0;
    while (sent < len) {
        const ssize_t n = sendmsg(sock, &msg, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("send");
        }
        sent += (size_t)n;
        iov.iov_base = body + sent;
        iov.iov_len = len - sent;
        msg.msg_control = NULL;
        msg.msg_controllen = 0;
    }
    free(body);

    int32_t code = 0;
    size_t got = 0;
    while (got < sizeof(code)) {
        const ssize_t n = read(sock, (char*)&code + got, sizeof(code) - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 255;
        got += (size_t)n;
    }
    /* What follows the code, up to the server's end of the connection: a path when the call leaves
     * a child behind. */
    char log[PATH_MAX + 1];
    size_t log_len = 0;
    for (;;) {
        const ssize_t n = read(sock, log + log_len, sizeof(log) - 1 - log_len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        log_len += (size_t)n;
        if (log_len == sizeof(log) - 1) break;
    }
    log[log_len] = '\0';
    close(sock);
    if (log_len > 0 && log[log_len - 1] == '\0') leave_holder(log);
    return (int)code;
}
